#!/usr/bin/env bash
# The second compiler: builds the whole tree (tests and benchmarks included) with clang, warnings
# as errors, into build-clang/, and runs the suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESSA_WERROR=ON > /dev/null
cmake --build build-clang -j"$jobs"
ctest --test-dir build-clang --output-on-failure -j"$jobs"
