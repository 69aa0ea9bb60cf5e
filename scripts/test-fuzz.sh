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
cmake --build build-fuzz -j"$(nproc)" --target token_fuzz objects_fuzz module_fuzz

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

# The list as the module hands it out, about 20 s each (VESSA_MODULE_FUZZ_SECONDS): with the
# standard calls on the fixed slot list, then behind the tracing (to a file, removed afterwards)
# and failing lists. New inputs go to a scratch directory; the seeds in fuzz/module-corpus/ (in
# the byte language of fuzz/module_fuzz.cpp) take the two-call roads.
module_seconds=${VESSA_MODULE_FUZZ_SECONDS:-20}
module_fuzz() {  # name, then the settings as VAR=value
  local name=$1 log=build-fuzz/module-$1.log
  shift
  rm -rf "build-fuzz/module-$name" && mkdir -p "build-fuzz/module-$name"
  if ! env "$@" build-fuzz/module_fuzz -max_total_time="$module_seconds" -len_control=0 \
    -max_len=1024 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
    "build-fuzz/module-$name" fuzz/module-corpus > "$log" 2>&1; then
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log"
    echo "fuzzing the module's list ($name) failed; inputs in build-fuzz/findings/"
    exit 1
  fi
  grep -E '^(stat::|module_fuzz:)|DONE' "$log"
}
module_fuzz calls VESSA_MOCK_SLOTS=fixed VESSA_MOCK_CALLS=standard
module_fuzz wrappers VESSA_MOCK_TRACE="$PWD/build-fuzz/module-trace.log" \
  VESSA_MOCK_FAIL=C_Sign=CKR_DEVICE_ERROR@3,C_OpenSession=CKR_SESSION_COUNT@40,C_Encrypt=CKR_BUFFER_TOO_SMALL@5
rm -f build-fuzz/module-trace.log
# And with the token taken out and put back again and again: each removal just before the
# 2^k-th C_OpenSession, the insertion three of them later, so that events keep coming all run.
events=$(for k in $(seq 1 32); do printf 'remove@C_OpenSession#%d,insert@C_OpenSession#%d,' \
  $((1 << k)) $(((1 << k) + 3)); done)
module_fuzz events VESSA_MOCK_SLOTS=fixed VESSA_MOCK_EVENTS="${events%,}"
