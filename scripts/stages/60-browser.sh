#!/usr/bin/env bash
# The player page in a real browser: Debian's Chromium, headless, driven by
# puppeteer-core from npm (installed into build/browser; it downloads no
# browser), on a store that the test records from clips it makes with
# FFmpeg; then the operator's controls on a store of numbered pictures
# (operator_test.mjs) and the login through the page (login_test.mjs). The
# server and Chromium go with each test, whatever its end. Screenshots and
# results stay in build/browser-test, build/browser-operator-test and
# build/browser-login-test.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_packages chromium
# Node from Debian, unless a Node of another source (which brings its own npm
# and conflicts with Debian's) is there already.
command -v node >/dev/null || ensure_packages nodejs
command -v npm >/dev/null || ensure_packages npm
dir=$(build_dir linux)
configure_preset linux
modules="$NIMBO_ROOT/build/browser"
wanted=$(sed -n 's/.*"puppeteer-core": "\(.*\)".*/\1/p' "$NIMBO_ROOT/tests/server/browser/package.json")
have=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$modules/node_modules/puppeteer-core/package.json" 2>/dev/null || true)
if [ "$have" != "$wanted" ]; then
  log "installing puppeteer-core $wanted into $modules"
  mkdir -p "$modules"
  cp "$NIMBO_ROOT/tests/server/browser/package.json" "$modules/package.json"
  (cd "$modules" && npm install --no-audit --no-fund --no-save >&2)
fi
# Each test in its own process group, so that nothing it started outlives
# it: the player's, the operator's controls, then logging in through the page.
test_pid=""
cleanup() { [ -n "$test_pid" ] && kill -- "-$test_pid" 2>/dev/null || true; }
trap cleanup EXIT
status=0
run_browser_test() {  # SCRIPT OUT
  setsid env NODE_PATH="$modules/node_modules" \
    node "$NIMBO_ROOT/tests/server/browser/$1" --build "$dir" --out "$2" &
  test_pid=$!
  timeout 300 tail --pid="$test_pid" -f /dev/null || { log "$1 took longer than 300 s"; status=1; }
  wait "$test_pid" || status=$?
  cleanup
  test_pid=""
  log "screenshots and results: $2"
}
run_browser_test player_test.mjs "$NIMBO_ROOT/build/browser-test"
run_browser_test operator_test.mjs "$NIMBO_ROOT/build/browser-operator-test"
run_browser_test login_test.mjs "$NIMBO_ROOT/build/browser-login-test"
exit "$status"
