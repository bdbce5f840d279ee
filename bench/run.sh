#!/usr/bin/env bash
# Build the benchmarks (Release, in build-bench), generate the corpus and key
# sets once, and run every benchmark.  Extra arguments go to the benchmark
# program (e.g. --benchmark_filter=BM_Keywords).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
data=${DATA_DIR:-$build/bench-data}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRADODE_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target errmon viradode_bench
[ -f "$data/corpus.log" ] || python3 "$here/bench/gen_corpus.py" "$data"
exec "$build/bench/viradode_bench" --data="$data" "$@"
