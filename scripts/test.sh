#!/usr/bin/env bash
# Checks the sources' format (clang-format), then builds everything twice, plainly and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole suite against each build.
# Any sanitizer report fails its test. Then ThreadSanitizer on the concurrency tests, valgrind
# memcheck on the consumer-level tests and the demo, a minute of fuzzing, and the other
# platforms: clang, aarch64 under qemu-user, and musl with a fortified build. Any failing stage
# fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_packages "${PORT_PACKAGES[@]}"
bash scripts/check-format.sh
bash scripts/test-consumers.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_WERROR=ON > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVESSA_SANITIZE=ON \
  -DVESSA_BUILD_BENCHMARKS=OFF -DVESSA_WERROR=ON > /dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

bash scripts/test-tsan.sh
bash scripts/test-valgrind.sh
bash scripts/test-fuzz.sh
bash scripts/test-clang.sh
bash scripts/test-aarch64.sh
bash scripts/test-musl.sh
