#!/usr/bin/env bash
# Installs the build into a temporary prefix and compiles each installed header alone, as a
# program that includes nothing else would: C99 and C11 with -pedantic, C++11 to C++20.
#   headers.sh BUILD STANDARD C-COMPILER C++-COMPILER
set -euo pipefail
build=$1 standard=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
include=$work/prefix/include
case $standard in
  c++*) compiler=$cxx suffix=cpp ;;
  *) compiler=$cc suffix=c ;;
esac
failed=0 count=0
for header in "$include"/vessa/*.h; do
  name=vessa/$(basename "$header")
  # The declaration keeps a header of macros alone from leaving an empty translation unit.
  printf '#include <%s>\ntypedef int after_the_header;\n' "$name" > "$work/alone.$suffix"
  count=$((count + 1))
  if ! "$compiler" -std="$standard" -pedantic -Wall -Wextra -Werror -fsyntax-only \
      -I"$include" -I"$include/vessa" "$work/alone.$suffix" 2> "$work/errors"; then
    echo "FAILED: <$name> alone as $standard"
    cat "$work/errors"
    failed=1
  fi
done
[ "$count" -gt 0 ] || { echo "no headers installed in $include/vessa"; exit 1; }
[ "$failed" -eq 0 ] && echo "$count headers compile alone as $standard"
exit "$failed"
