#!/usr/bin/env bash
# Every symbol the module and the static library's objects take from outside is defined by
# musl's libc.so: the module then loads into a musl process, and the library links into a musl
# program, without glibc. C++ runtime symbols count as missing (the library promises a plain C
# link); weak references, which may stay unresolved, do not count.
#   musl-symbols.sh MUSL-LIBC.SO MODULE.SO LIBRARY.a
set -euo pipefail
musl=$1 module=$2 library=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Names only: "U name@GLIBC_2.2.5" and "U name" alike become "name".
nm -D --defined-only "$musl" | awk 'NF == 3 {print $3}' | sort -u > "$work/musl"
[ -s "$work/musl" ] || { echo "no symbols read from $musl"; exit 1; }
nm -D --undefined-only "$module" | awk '$1 == "U" {sub(/@.*/, "", $2); print $2}' |
  sort -u > "$work/module"
[ -s "$work/module" ] || { echo "no undefined symbols read from $module"; exit 1; }
# The library's own objects resolve one another; only what none defines goes outside.
# _GLOBAL_OFFSET_TABLE_ and __dso_handle come with every link (the linker, crtbegin).
nm --defined-only "$library" | awk 'NF == 3 {print $3}' | sort -u > "$work/own"
nm --undefined-only "$library" | awk '$1 == "U" {print $2}' | sort -u |
  comm -23 - "$work/own" | grep -vxe _GLOBAL_OFFSET_TABLE_ -e __dso_handle > "$work/library"

status=0
for what in module library; do
  missing=$(comm -23 "$work/$what" "$work/musl")
  if [ -n "$missing" ]; then
    echo "the $what needs symbols musl's libc.so lacks:" $missing
    status=1
  else
    echo "the $what's $(wc -l < "$work/$what") outside symbols are all in musl's libc.so"
  fi
done
exit $status
