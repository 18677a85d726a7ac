#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the benchmarks: made in a temporary
# folder, started on a free loopback port, and stopped and removed when the
# command it runs ends (or this script is interrupted). Debian's own cluster
# is left alone. Runs as root: the server runs as the `postgres` user.
#
#   bench/pg_cluster.sh COMMAND [ARGS...]
#
# COMMAND runs with PGHOST, PGPORT, PGUSER, PGDATABASE and PGPASSFILE set
# (libpq and psql find the server with nothing more), and NIMBO_PG_STORE set
# to the store's name as the tools take it (a libpq keyword string without
# the password: the password is in the 0600 password file only).
#
# The server is tuned as a site would tune one that holds a recording index
# (the settings are written out below), with durability kept: fsync and
# synchronous_commit stay on, so that every figure is for commits that
# survive a power failure.
#
#   PG_BIN (default /usr/lib/postgresql/15/bin): the server's programs.
#   PG_SHARED_BUFFERS (default 2GB): about a quarter of the memory a
#     dedicated server has; this machine is shared.
#   PG_KEEP=1: leave the folder (data, log) in place at the end.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: run as root (initdb and the server run as the postgres user)" >&2
  exit 2
fi

pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"
for program in initdb pg_ctl postgres psql; do
  if [ ! -x "$pg_bin/$program" ]; then
    echo "$0: $pg_bin/$program is missing (apt-get install postgresql-15)" >&2
    exit 2
  fi
done

folder="$(mktemp -d /tmp/nimbo-pg-bench.XXXXXX)"
chmod 0700 "$folder"
chown postgres:postgres "$folder"
started=0

as_postgres() { runuser -u postgres -- "$@"; }

stop_cluster() {
  local rc=$?
  if [ "$started" = 1 ]; then
    as_postgres "$pg_bin/pg_ctl" -D "$folder/data" -m fast -w stop >/dev/null ||
      echo "$0: the server did not stop; see $folder/server.log" >&2
  fi
  if [ "${PG_KEEP:-0}" = 1 ]; then
    echo "$0: kept $folder" >&2
  else
    rm -rf "$folder"
  fi
  exit "$rc"
}
child=""
# An interrupted run stops its command first, then the server.
on_signal() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child"
  exit 130
}
trap stop_cluster EXIT
trap on_signal INT TERM

# A random password, written only to files that the owner alone reads.
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
umask 077
printf '%s\n' "$password" >"$folder/password"
chown postgres:postgres "$folder/password"

as_postgres "$pg_bin/initdb" -D "$folder/data" -U postgres \
  --pwfile="$folder/password" --auth=scram-sha-256 --encoding=UTF8 \
  --locale=C.UTF-8 >"$folder/initdb.log" 2>&1 || {
  cat "$folder/initdb.log" >&2
  exit 1
}
rm -f "$folder/password"

# A free loopback port: the kernel picks it; the server binds it moments
# later (retried below should another program take it meanwhile).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$folder/socket"
chown postgres:postgres "$folder/socket"
shared_buffers="${PG_SHARED_BUFFERS:-2GB}"

# What a site sets for a recording index, and why:
#  - shared_buffers: the hot part of the (stream, time, id) indexes and the
#    latest partitions stay in the server's cache.
#  - wal_compression=lz4: full-page images after each checkpoint are most of
#    the WAL of many small inserts; compressing them cuts the WAL's writes.
#  - synchronous_commit=on, fsync=on, full_page_writes=on: a committed
#    key-frame group survives a crash and a power failure.
#  - max_wal_size / checkpoint_timeout: fewer checkpoints (and fewer
#    full-page images) under a steady stream of commits.
#  - wal_buffers: room for the commits of many recorders between flushes.
#  - random_page_cost=1.1, effective_io_concurrency: solid-state storage.
#  - max_connections: a recorder holds one connection, and every read of a
#    search host holds one while it runs.
cat >>"$folder/data/postgresql.conf" <<EOF

# Added by bench/pg_cluster.sh
listen_addresses = '127.0.0.1'
unix_socket_directories = '$folder/socket'
max_connections = 300
shared_buffers = $shared_buffers
effective_cache_size = 8GB
work_mem = 16MB
maintenance_work_mem = 512MB
wal_level = replica
wal_compression = lz4
wal_buffers = 64MB
synchronous_commit = on
fsync = on
full_page_writes = on
max_wal_size = 8GB
min_wal_size = 1GB
checkpoint_timeout = 15min
checkpoint_completion_target = 0.9
random_page_cost = 1.1
effective_io_concurrency = 200
logging_collector = off
log_min_messages = warning
log_lock_waits = on
EOF

port=""
for attempt in 1 2 3 4 5; do
  port="$(free_port)"
  if as_postgres "$pg_bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" \
    -o "-p $port" -w -t 60 start >/dev/null; then
    started=1
    break
  fi
  echo "$0: the server did not start on port $port (attempt $attempt)" >&2
done
if [ "$started" != 1 ]; then
  tail -n 20 "$folder/server.log" >&2 || true
  exit 1
fi

# The store's role and database; the password file is the root user's.
printf '127.0.0.1:%s:*:postgres:%s\n127.0.0.1:%s:*:nimbo:%s\n' \
  "$port" "$password" "$port" "$password" >"$folder/pgpass"
export PGHOST=127.0.0.1 PGPORT="$port" PGPASSFILE="$folder/pgpass"
# The password goes through standard input, never a command line (which
# other users see); it is base64 letters and digits only.
PGUSER=postgres PGDATABASE=postgres "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 <<EOF
CREATE ROLE nimbo LOGIN CREATEDB PASSWORD '$password';
CREATE DATABASE nimbo OWNER nimbo;
EOF
unset password
export PGUSER=nimbo PGDATABASE=nimbo
export NIMBO_PG_STORE="host=127.0.0.1 port=$port dbname=nimbo user=nimbo"
umask 022

echo "$0: PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}') on 127.0.0.1:$port (shared_buffers $shared_buffers), in $folder" >&2
# In the background, so that a signal reaches the trap while it runs.
"$@" <&0 &
child=$!
wait "$child"
