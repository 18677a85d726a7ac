#!/usr/bin/env bash
# Runs nimbo-server on the demo's store (build/demo/demo.db), making the
# store first with `nimbo-search demo` when it is missing. Its access token
# is kept in build/demo/token (mode 600, made once), so that a restart keeps
# it and bookmarks still open; with build/demo/users (made by
# `nimbo-server user add NAME --role viewer --users build/demo/users`) people
# log in by name instead. It prints the URL to open (with the token, which
# the server exchanges for a session cookie at once) and serves until
# Ctrl-C. NIMBO_LISTEN changes the address (default 127.0.0.1:8080);
# NIMBO_TLS_CERT and NIMBO_TLS_KEY (PEM files) serve HTTPS, which an address
# beyond loopback needs (or NIMBO_INSECURE_HTTP=1, which sends everything
# unencrypted).
source "$(dirname "$0")/lib.sh"
ensure_base_packages
dir="$NIMBO_ROOT/build/linux"
(cd "$NIMBO_ROOT" && cmake --preset linux -B "$dir") >&2
cmake --build "$dir" -j "$NIMBO_JOBS" --target nimbo-search nimbo-server >&2
demo="$NIMBO_ROOT/build/demo"
if [ ! -e "$demo/demo.db" ]; then
  log "making the demo's store in $demo"
  mkdir -p "$demo"
  "$dir/tools/nimbo-search" demo --dir "$demo" >&2
fi
token="$demo/token"
if [ ! -s "$token" ]; then
  log "making the access token in $token"
  (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$token.tmp" && mv "$token.tmp" "$token")
fi
chmod 600 "$token"
users=()
[ -f "$demo/users" ] && users=(--users "$demo/users")
log "serving $demo/demo.db; open the URL below"
args=(--db "$demo/demo.db" --listen "${NIMBO_LISTEN:-127.0.0.1:8080}"
  --token-file "$token" "${users[@]}")
if [ -n "${NIMBO_TLS_CERT:-}${NIMBO_TLS_KEY:-}" ]; then
  args+=(--tls-cert "${NIMBO_TLS_CERT:-}" --tls-key "${NIMBO_TLS_KEY:-}")
fi
if [ "${NIMBO_INSECURE_HTTP:-}" = 1 ]; then
  args+=(--insecure-http)
fi
exec "$dir/server/nimbo-server" "${args[@]}"
