#!/usr/bin/env bash
# Builds the C demo with musl-gcc (its constant names and attribute formatting linked from the
# static library's objects, which take only what musl has) and runs it against the module
# through musl's loader: the transcript must be the glibc-built demo's, line for line.
#   musl-demo.sh MUSL-GCC BUILD MODULE.SO GLIBC-DEMO LIBRARY.a
set -euo pipefail
musl_gcc=$1 build=$2 module=$3 glibc_demo=$4 library=$5
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$musl_gcc" -std=c11 -Wall -Wextra -Werror -O2 -I"$source/include" -I"$source/common" \
  -I"$build/generated" -I"$build/generated/include" -DVESSA_DEFAULT_MODULE="\"$module\"" \
  -o "$work/vessa-demo-musl" "$source/tools/vessa-demo.c" "$library"
interpreter=$(readelf -l "$work/vessa-demo-musl" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
case $interpreter in
  *ld-musl-*) ;;
  *) echo "the demo's loader is '$interpreter', not musl's"; exit 1 ;;
esac

"$glibc_demo" --module "$module" > "$work/glibc.txt" 2>&1
status=0
"$work/vessa-demo-musl" --module "$module" > "$work/musl.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the musl demo ended with status $status:"
  cat "$work/musl.txt"
  exit 1
fi
grep -qx 'C_Finalize(NULL) = CKR_OK' "$work/musl.txt" || {
  echo "the musl demo did not walk the whole road:"; cat "$work/musl.txt"; exit 1; }
if ! diff -u "$work/glibc.txt" "$work/musl.txt"; then
  echo "the musl demo's transcript differs from the glibc demo's"
  exit 1
fi
echo "musl demo ($interpreter): $(wc -l < "$work/musl.txt") lines, as the glibc demo's"
