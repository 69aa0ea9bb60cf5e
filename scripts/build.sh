#!/usr/bin/env bash
# Builds the module, the library and the demo consumer into build/ (nothing else: the test
# command builds the tests and benchmarks in the same tree), then walks the token with the demo.
# Extra arguments go to the demo (e.g. --module PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target vessa-demo
echo "built: build/mock-module-ep8.so, build/libvessa-common.a, build/vessa-demo"
build/vessa-demo "$@"
