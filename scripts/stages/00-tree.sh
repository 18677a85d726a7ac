#!/usr/bin/env bash
# Checks of the tree itself, before anything is built: no two paths that
# differ only by case, since Windows and macOS fold them into one, and every
# C++ file formatted as .clang-format says.
source "$(dirname "$0")/../lib.sh"
ensure_packages clang-format
cd "$NIMBO_ROOT"
# Every tracked file and every folder above one, lower-cased.
folded=$(git ls-files | awk -F/ '{
  path = ""
  for (i = 1; i <= NF; i++) { path = (i == 1 ? $i : path "/" $i); print path }
}' | sort -u | awk '{ print tolower($0) "\t" $0 }' | sort)
clashes=$(printf '%s\n' "$folded" | awk -F'\t' '$1 == last { print prev; print $2 } { last = $1; prev = $2 }' | sort -u)
if [ -n "$clashes" ]; then
  log "paths that differ only by case:"
  printf '  %s\n' $clashes >&2
  exit 1
fi
log "no two paths differ only by case"

unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  log "files that clang-format would change (run clang-format -i on them):"
  printf '  %s\n' $unformatted >&2
  exit 1
fi
log "every C++ file is formatted"
