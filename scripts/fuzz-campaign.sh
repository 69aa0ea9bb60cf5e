#!/usr/bin/env bash
# A long local fuzz campaign: JOBS fuzzer processes at once for SECONDS each, sharing one corpus
# that persists between campaigns (build-fuzz/campaign/corpus, seeded from fuzz/corpus).
#
#   bash scripts/fuzz-campaign.sh [SECONDS [JOBS]]     (defaults: 3600 s, half the cores)
#
# Prints the calls made (the target counts them), inputs run, executions per second, coverage
# and the findings (build-fuzz/campaign/findings/, each reproduced with
# `build-fuzz/token_fuzz FILE`; VESSA_FUZZ_TRACE=1 prints every call and its answer).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
jobs=${2:-$(($(nproc) / 2))}
bash scripts/test-fuzz.sh --build-only > /dev/null

root=build-fuzz/campaign
mkdir -p "$root/corpus" "$root/findings" "$root/logs"
cp -n fuzz/corpus/* "$root/corpus"/
rm -f "$root"/logs/*
target=$(pwd)/build-fuzz/token_fuzz
start=$(date +%s)
(cd "$root/logs" &&
  "$target" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -len_control=0 \
    -max_len=1024 -print_final_stats=1 -artifact_prefix=../findings/ ../corpus > /dev/null 2>&1) ||
  true
elapsed=$(($(date +%s) - start))

calls=0 inputs=0 coverage=0
for log in "$root"/logs/fuzz-*.log; do
  read -r c i < <(sed -n 's/^token_fuzz: \([0-9]*\) calls in \([0-9]*\) inputs$/\1 \2/p' "$log" |
    tail -1) || true
  calls=$((calls + ${c:-0})) inputs=$((inputs + ${i:-0}))
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  [ "${cov:-0}" -gt "$coverage" ] && coverage=$cov
done
echo "campaign: $jobs jobs, ${elapsed} s"
per_second=$((elapsed > 0 ? elapsed : 1))
echo "  calls:    $calls ($((calls / per_second)) per second in all)"
echo "  inputs:   $inputs ($((inputs / per_second)) executions per second in all," \
  "$((inputs / per_second / jobs)) per job)"
echo "  coverage: $coverage edges (the largest any job reached)"
echo "  corpus:   $(ls "$root/corpus" | wc -l) inputs"
echo "  findings: $(ls "$root/findings" | wc -l)"
ls "$root/findings"
grep -h "invariant broken\|ERROR: AddressSanitizer\|runtime error" "$root"/logs/*.log | sort | uniq -c ||
  true
