#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs two consumers from outside
# the tree: a C program found through pkg-config that links the static library, and a CMake
# project found through find_package that loads the installed module. A cross build gives its
# C compiler, toolchain file and emulator in VESSA_CC, VESSA_TOOLCHAIN_FILE and VESSA_EMULATOR.
set -euo pipefail
build=$1
cc=${VESSA_CC:-cc}
emulator=${VESSA_EMULATOR:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > /dev/null
# On a multiarch system everything goes to lib/<multiarch> whatever prefix the build was
# configured for (scripts/build.sh leaves it at /usr/local): installing with --prefix /usr puts the
# module where Debian keeps PKCS#11 modules.
multiarch=$("$cc" -print-multiarch 2>/dev/null || true)
libdir=$prefix/lib${multiarch:+/$multiarch}
test -f "$libdir/pkcs11/mock-module-ep8.so"
test -f "$libdir/libvessa-common.a"
test -f "$libdir/pkgconfig/vessa.pc"
test -f "$libdir/cmake/vessa/vessaConfig.cmake"
test -f "$prefix/include/vessa/version.h"

# The installed demo finds the installed module by itself and gets every answer it expects.
demo_out=$($emulator "$prefix/bin/vessa-demo")
test "$(head -n 1 <<< "$demo_out")" = "module: $libdir/pkcs11/mock-module-ep8.so"

# A cross consumer searches the target's tree only, with the staging prefix added to it.
cross=()
if [ -n "${VESSA_TOOLCHAIN_FILE:-}" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$VESSA_TOOLCHAIN_FILE" -DCMAKE_FIND_ROOT_PATH="$prefix")
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
# The pkg-config file names the prefix given to the install step, in plain absolute paths.
test "$(pkg-config --variable=prefix vessa)" = "$prefix"
test "$(pkg-config --cflags vessa | xargs)" = "-I$prefix/include"
module=$(realpath "$(pkg-config --variable=module vessa)")
test "$module" = "$(realpath "$libdir/pkcs11/mock-module-ep8.so")"
# The library is C++ inside but needs no C++ runtime: a plain C link must do.
"$cc" -o "$work/c-consumer" "$here/c-consumer.c" $(pkg-config --cflags --libs vessa)
$emulator "$work/c-consumer"
# The installed header and the pkg-config file carry the one version.
test "$($emulator "$work/c-consumer" | tail -n 1)" = "vessa $(pkg-config --modversion vessa)"

cmake -S "$here/cmake-consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  "${cross[@]}" > /dev/null
cmake --build "$work/cmake-build" > /dev/null
$emulator "$work/cmake-build/load-module"
