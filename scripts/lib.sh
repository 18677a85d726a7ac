# Shared helpers for the project's scripts. Source it; do not run it.
set -euo pipefail

NIMBO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NIMBO_JOBS=${NIMBO_JOBS:-$(nproc)}
export NIMBO_ROOT NIMBO_JOBS

log() { printf '==> %s\n' "$*" >&2; }

# ensure_packages PKG...: installs the Debian packages that are missing.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if [ ! -f /tmp/.nimbo-apt-updated ]; then
    $sudo apt-get update -q >&2 && touch /tmp/.nimbo-apt-updated
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# The tool set every native build needs: the record store's SQLite and
# PostgreSQL client library, the host
# tool's FFmpeg libraries and the ffmpeg programs its tests drive, its option
# parser (CLI11) and calendar (date), Boost's Beast and Asio and a JSON library for
# the server, a TOML library for its site configuration, and libsodium for
# its accounts' password hashes and session ids.
ensure_base_packages() {
  ensure_packages build-essential cmake ninja-build pkg-config \
    libgtest-dev libgmock-dev libsqlite3-dev libpq-dev \
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg \
    libcli11-dev libhowardhinnant-date-dev libboost-dev nlohmann-json3-dev \
    libtomlplusplus-dev libsodium-dev libssl-dev openssl
}

# The PostgreSQL server that the store's tests on PostgreSQL start clusters
# of (throwaway ones, in temporary folders; Debian's own cluster is left
# alone) and the client library the store talks to it through.
ensure_pg_test_packages() {
  ensure_packages postgresql-15 libpq-dev
}

# The peers that the live recording tests pull from: an RTSP camera
# stand-in on GStreamer's RTSP server (run by Debian's /usr/bin/python3),
# with x264 video and AAC audio. The UDP sender is the ffmpeg program;
# nft drops a stand-in's loopback packets for a camera that vanishes.
ensure_live_test_packages() {
  ensure_packages python3-gi gir1.2-gst-rtsp-server-1.0 \
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
    gstreamer1.0-plugins-ugly gstreamer1.0-libav nftables
}

# build_dir PRESET: where the stage that uses PRESET builds: build/PRESET, or
# NIMBO_BUILD_ROOT/PRESET when that is set.
build_dir() {
  printf '%s/%s\n' "${NIMBO_BUILD_ROOT:-$NIMBO_ROOT/build}" "$1"
}

# configure_preset PRESET [cmake args...]: configures and builds the preset of
# CMakePresets.json in $(build_dir PRESET).
configure_preset() {
  local preset=$1
  shift
  local dir
  dir=$(build_dir "$preset")
  (cd "$NIMBO_ROOT" && cmake --preset "$preset" -B "$dir" "$@") >&2
  cmake --build "$dir" -j "$NIMBO_JOBS" >&2
}
