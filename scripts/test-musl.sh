#!/usr/bin/env bash
# musl with packagers' flags: builds the module, the library and the demo with
# -O2 -D_FORTIFY_SOURCE=2 into build-fortify/ and runs the musl checks on them (the module and
# the library build without glibc's __*_chk entry points whatever the flags). The plain gcc and
# clang builds run the same checks in their suites.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
flags="-O2 -D_FORTIFY_SOURCE=2"
CFLAGS=$flags CXXFLAGS=$flags cmake -S . -B build-fortify -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESSA_WERROR=ON -DVESSA_BUILD_TESTS=OFF -DVESSA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-fortify -j"$jobs" --target mock-module-ep8 vessa-demo
musl=/usr/lib/$(uname -m)-linux-musl/libc.so
bash tests/port/musl-symbols.sh "$musl" build-fortify/mock-module-ep8.so \
  build-fortify/libvessa-common.a
bash tests/port/musl-demo.sh musl-gcc build-fortify build-fortify/mock-module-ep8.so \
  build-fortify/vessa-demo build-fortify/libvessa-common.a
