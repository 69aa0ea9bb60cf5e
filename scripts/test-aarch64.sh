#!/usr/bin/env bash
# 64-bit Arm: cross-builds the tree (GoogleTest included, from /usr/src/googletest) with Debian's
# aarch64 compilers, warnings as errors, into build-aarch64/, and runs the suite under qemu-user
# through CTest's emulator. No benchmarks: timings under emulation mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_WERROR=ON -DVESSA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-aarch64 -j"$jobs"
ctest --test-dir build-aarch64 --output-on-failure -j"$jobs"
