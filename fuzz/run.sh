#!/usr/bin/env bash
# Builds the configuration-file loader's fuzz target with clang in its own
# build directory and runs it for a bounded time on a copy of the seed
# corpus (tests/data/cfile).
#
#   fuzz/run.sh [SECONDS]        default 60
#
# A crash leaves its input in build-fuzz/ (crash-*, leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
dir=build-fuzz

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVIRADODE_FUZZ=ON -DVIRADODE_SANITIZE=address,undefined -DVIRADODE_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_cfile

corpus="$dir/fuzz-corpus/cfile"
rm -rf "$corpus"
mkdir -p "$corpus"
cp tests/data/cfile/* "$corpus"/

echo "=== fuzz_cfile for ${secs}s"
"$dir/fuzz/fuzz_cfile" -max_total_time="$secs" -max_len=16384 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/cfile.dict \
  -artifact_prefix="$dir/" "$corpus"
