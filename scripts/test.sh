#!/usr/bin/env bash
# Builds and runs every test: each stage under scripts/stages in order.
source "$(dirname "$0")/lib.sh"
ensure_base_packages
for stage in "$NIMBO_ROOT"/scripts/stages/*.sh; do
  log "stage $(basename "$stage")"
  bash "$stage"
done
log "all test stages passed"
