#!/usr/bin/env bash
# Valgrind memcheck on the service tests of the native build (build/linux,
# made by the first stage): any memory error or leak (definite, indirect or
# possible) fails the stage. Programs that replace the global allocation
# functions keep their own (they fail chosen allocations); memcheck then
# watches the malloc and free underneath.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_packages valgrind
dir=$(build_dir linux)
[ -d "$dir/tests" ] || configure_preset linux
binaries=$(find "$dir/tests/service" -maxdepth 1 -type f -executable -name '*_test' | sort)
[ -n "$binaries" ] || { log "no service test binary in $dir/tests/service"; exit 1; }
# glibc's vector wmemcmp reads whole 32-byte words past the end of a short
# string within its page; valgrind 3.19 has no replacement for it.
suppressions="$dir/valgrind.supp"
cat >"$suppressions" <<'SUPP'
{
   glibc-vector-wmemcmp
   Memcheck:Addr32
   fun:__wmemcmp_*
}
SUPP
for binary in $binaries; do
  log "memcheck $(basename "$binary")"
  valgrind --tool=memcheck --error-exitcode=66 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --fair-sched=yes --quiet \
    --soname-synonyms=somalloc=nouserintercepts --suppressions="$suppressions" \
    "$binary" --gtest_brief=1
done
