#!/usr/bin/env bash
# The player page in a real browser: Debian's Chromium, headless, driven by
# puppeteer-core from npm (installed into build/browser; it downloads no
# browser), on a store that the test records from clips it makes with
# FFmpeg. The server and Chromium go with the test, whatever its end.
# Screenshots and results stay in build/browser-test and
# build/browser-operator-test.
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
# it: the player's basics, then the operator's controls on a store of
# numbered pictures.
status=0
for test in player_test operator_test; do
  out="$NIMBO_ROOT/build/browser-test"
  [ "$test" = player_test ] || out="$NIMBO_ROOT/build/browser-${test%_test}-test"
  setsid env NODE_PATH="$modules/node_modules" \
    node "$NIMBO_ROOT/tests/server/browser/$test.mjs" --build "$dir" --out "$out" &
  test_pid=$!
  trap 'kill -- "-$test_pid" 2>/dev/null || true' EXIT
  timeout 300 tail --pid="$test_pid" -f /dev/null || { log "$test took longer than 300 s"; status=1; }
  wait "$test_pid" || status=1
  kill -- "-$test_pid" 2>/dev/null || true
  log "$test: screenshots and results in $out"
done
exit "$status"
