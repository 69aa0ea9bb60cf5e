#!/usr/bin/env bash
# Builds the libFuzzer target with clang, ASan and UBSan into build-fuzz/ and fuzzes the token
# for a bounded time (VESSA_FUZZ_SECONDS, default 60), starting from the seed corpus in
# fuzz/corpus/ (--build-only: just build). A crash, a sanitizer report or a broken invariant fails the run; the input that
# did it is kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${FUZZ_PACKAGES[@]}"
seconds=${VESSA_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_FUZZ=ON -DVESSA_WERROR=ON \
  -DVESSA_SANITIZE=ON -DVESSA_BUILD_TESTS=OFF -DVESSA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-fuzz -j"$(nproc)" --target token_fuzz
cmake --build build-fuzz -j"$(nproc)" --target objects_fuzz

[ "${1:-}" = "--build-only" ] && exit 0

# New inputs go to a scratch copy: the repository's seeds stay as they are.
work=build-fuzz/corpus
rm -rf "$work" && mkdir -p "$work" build-fuzz/findings
cp fuzz/corpus/* "$work"/
status=0
build-fuzz/token_fuzz -max_total_time="$seconds" -len_control=0 -max_len=1024 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ "$work" > build-fuzz/fuzz.log 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' build-fuzz/fuzz.log
  echo "fuzzing failed (status $status); inputs in build-fuzz/findings/"
  exit 1
fi
grep -E '^(stat::|token_fuzz:)|DONE' build-fuzz/fuzz.log

# Then the objects file's parser and certificate walk (VESSA_OBJECTS_FUZZ_SECONDS, default 20),
# from the seeds in fuzz/objects-corpus/ with the file's words in fuzz/objects.dict.
objects_seconds=${VESSA_OBJECTS_FUZZ_SECONDS:-20}
work=build-fuzz/objects-corpus
rm -rf "$work" && mkdir -p "$work"
cp fuzz/objects-corpus/* "$work"/
status=0
build-fuzz/objects_fuzz -max_total_time="$objects_seconds" -max_len=8192 -dict=fuzz/objects.dict \
  -print_final_stats=1 -artifact_prefix=build-fuzz/findings/objects- "$work" \
  > build-fuzz/objects-fuzz.log 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' build-fuzz/objects-fuzz.log
  echo "fuzzing the objects file failed (status $status); inputs in build-fuzz/findings/"
  exit 1
fi
grep -E '^(stat::|objects_fuzz:)|DONE' build-fuzz/objects-fuzz.log
