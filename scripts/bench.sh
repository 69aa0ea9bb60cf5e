#!/usr/bin/env bash
# Builds the module benchmark, initialises a SoftHSMv2 token in a scratch directory with its own
# configuration, runs the benchmark against our module and against SoftHSMv2 one after the other,
# and prints the side-by-side table with the floors measured in the same run. Extra arguments go
# to every run (e.g. --benchmark_min_time=0.2). BENCH_BASELINE=PATH runs an earlier build of our
# module too, as a "before" column, with the two mutex floors of the threads rows measured in its
# own process (--floors=threads) so that its one-thread rows are set against its own floor. The
# JSON lands in build/bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target module_bench mock-module-ep8 > /dev/null

softhsm=${SOFTHSM_MODULE:-$(dpkg -L softhsm2 libsofthsm2 2>/dev/null | grep -m1 '/libsofthsm2\.so$')}
[ -n "$softhsm" ] || { echo "bench.sh: libsofthsm2.so not found" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tokens"
cat > "$scratch/softhsm2.conf" <<CONF
directories.tokendir = $scratch/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF="$scratch/softhsm2.conf"
softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 1234 > /dev/null

# Each row three times; the table takes the medians. Arguments given override these.
set -- --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
results=build/bench/results
mkdir -p "$results"
bench=build/bench/module_bench
echo "our module..." >&2
"$bench" --module=build/mock-module-ep8.so --slot=52 --pin=plum --profile=mock \
  --benchmark_out="$results/mock.json" --benchmark_out_format=json "$@" > /dev/null
echo "SoftHSMv2 ($softhsm)..." >&2
"$bench" --module="$softhsm" --token=bench --pin=1234 --profile=softhsm --no-floors \
  --benchmark_out="$results/softhsm.json" --benchmark_out_format=json "$@" > /dev/null
tables=("$results/mock.json" "$results/softhsm.json")
if [ -n "${BENCH_BASELINE:-}" ]; then
  echo "baseline ($BENCH_BASELINE)..." >&2
  "$bench" --module="$BENCH_BASELINE" --slot=52 --pin=plum --profile=mock --floors=threads \
    --benchmark_out="$results/before.json" --benchmark_out_format=json "$@" > /dev/null
  tables+=("$results/before.json")
fi
python3 scripts/bench-table.py "${tables[@]}"
