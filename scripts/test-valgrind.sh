#!/usr/bin/env bash
# Runs the consumer-level tests (every tests/consumer-*_test, module_test, demo_test) and the demo
# consumer under valgrind's memcheck against the plain build in build/ (made by test.sh before
# this runs). Any error, and any byte definitely or indirectly lost, fails the run (memcheck's
# exit code 99). The concurrency tests take fewer rounds (VESSA_TEST_SLOWDOWN), since valgrind
# runs one thread at a time.
#
# Left out of the leak check, with the reason:
# - Threads.ForkWhileOthersCall: its children are forked from a parent with running threads;
#   in the child those threads and their stacks are gone, so their std::thread state reads as
#   lost there. It still runs under memcheck for every other error.
# - programs the tests start through exec (the demo run by demo_test) are not traced; the demo
#   gets runs of its own here, against the token and against a module with no slots (where it
#   reports the differences and exits with 1, as it should).
#
# --fair-sched=yes: valgrind runs one thread at a time, and its default lock lets a busy thread
# take it back again and again, starving the others (the fork test could stall for minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${VALGRIND_PACKAGES[@]}"

logs=build/valgrind
rm -rf "$logs" && mkdir -p "$logs"
memcheck="valgrind -q --error-exitcode=99 --trace-children=no --num-callers=30 --fair-sched=yes"
leaks="--leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
fork_test='Threads.ForkWhileOthers*'  # a child's exit would report its parent's threads as leaks

# name | expected exit status | command
runs=()
for test in build/tests/consumer-*_test build/tests/module_test build/tests/demo_test; do
  runs+=("$(basename "$test")|0|$memcheck $leaks $test --gtest_filter=-$fork_test")
done
runs+=("fork-test|0|$memcheck --leak-check=no build/tests/consumer-threads_test --gtest_filter=$fork_test"
  "demo|0|$memcheck $leaks build/vessa-demo"
  "demo-no-slots|1|$memcheck $leaks build/vessa-demo --module build/tests/no-slots-module.so")
# The objects file: the module loading it, and its parser and layer linked into the test.
runs+=("objects_test|0|$memcheck $leaks build/tests/objects_test")

run_one() {
  local name expected command status=0
  IFS='|' read -r name expected command <<< "$1"
  # shellcheck disable=SC2086
  VESSA_TEST_SLOWDOWN=25 $command > "$logs/$name.log" 2>&1 || status=$?
  if [ "$status" -eq "$expected" ] && ! grep -q '^==[0-9]*== ' "$logs/$name.log"; then
    echo "valgrind: $name clean"
  else
    echo "valgrind: $name FAILED (status $status), see $logs/$name.log"
    grep -A40 '^==[0-9]*== ' "$logs/$name.log" | head -80 || tail -30 "$logs/$name.log"
    return 1
  fi
}

pids=()
for run in "${runs[@]}"; do
  run_one "$run" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
