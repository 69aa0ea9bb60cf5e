#!/usr/bin/env bash
# Builds the module and the concurrency tests with ThreadSanitizer into build-tsan/ and runs
# them: the threads through the loaded module, the races across sessions, the module's own
# Threads tests, the token lock held against other threads' calls, finders beside the session
# table's sweeps, the slot events (waiters, removals among threads, fork), the trace's lines from
# threads and the standard calls' kept results. Any report fails the run (halt_on_error, exit
# code 66).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_TSAN=ON -DVESSA_WERROR=ON \
  -DVESSA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-tsan -j"$jobs" --target consumer-threads_test consumer-races_test module_test \
  events_test
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export VESSA_TEST_SLOWDOWN=4
build-tsan/tests/consumer-threads_test
build-tsan/tests/consumer-races_test
build-tsan/tests/module_test --gtest_filter='Threads.*'
# A held token lock holds off opening, closing and asking whether the token is initialised.
cmake --build build-tsan -j"$jobs" --target mock-state_test mock-session-table_test
build-tsan/tests/mock-state_test --gtest_filter='State.HeldTokenLock*'
# Sessions found without a lock while others open and close around them.
build-tsan/tests/mock-session-table_test --gtest_filter='SessionTable.Finders*'
# The objects layer holds the token's lock across C_Initialize and adding its objects.
cmake --build build-tsan -j"$jobs" --target objects_test
build-tsan/tests/objects_test --gtest_filter='ObjectsFile.NoCallSeesTheTokenWithoutThem'
# The token block's state, changed by logins on several threads beside readers of the flags.
cmake --build build-tsan -j"$jobs" --target token-fields_test
build-tsan/tests/token-fields_test --gtest_filter='TokenFieldsFile.LoginsFromManyThreads'
build-tsan/tests/events_test
cmake --build build-tsan -j"$jobs" --target keys_test
build-tsan/tests/keys_test --gtest_filter='Keys.ThreadsSignSideBySide:Keys.Forks*'
# Trace lines from threads at once without a lock to a file, under a shared one to a pipe, and
# the fork beside them; the standard calls' kept results across a fork.
cmake --build build-tsan -j"$jobs" --target settings_test calls_test
build-tsan/tests/settings_test --gtest_filter='Trace.LongLines*:Trace.AChildForked*'
build-tsan/tests/calls_test --gtest_filter='StandardCalls.AKeptResult*'
echo "ThreadSanitizer: no reports"
