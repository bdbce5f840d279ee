#!/usr/bin/env bash
# Side-by-side figures on one corpus and key set: errmon match against grep
# (best of 3 runs each, byte semantics: LC_ALL=C), the growth of matching
# cost with the number of keywords, an idle monitor's processor use and the
# burst test.  Builds what it needs in build-bench (Release).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
data=${DATA_DIR:-$build/bench-data}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRADODE_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target errmon viradode_bench test_burst >/dev/null
[ -f "$data/corpus.log" ] || python3 "$here/bench/gen_corpus.py" "$data"
errmon=$build/tools/errmon
corpus=$data/corpus.log
export LC_ALL=C
scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT

# best of 3 wall-clock seconds of a command
best() {
  local t b=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$@" >"$scratch"  # not /dev/null: grep stops at its first match there
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  printf '%.3f' "$b"
}

args_of() {  # option file -> array named ARGS
  ARGS=()
  while IFS= read -r k; do ARGS+=("$1" "$k"); done < "$2"
}

echo "corpus: $(wc -l < "$corpus") lines, $(du -h "$corpus" | cut -f1)"

args_of --keyword "$data/keywords-100.txt"
t_em=$(best "$errmon" match --count "${ARGS[@]}" "$corpus"); c_em=$("$errmon" match --count "${ARGS[@]}" "$corpus")
t_gr=$(best grep -F -i -c -f "$data/keywords-100.txt" "$corpus"); c_gr=$(grep -F -i -c -f "$data/keywords-100.txt" "$corpus")
echo "100 keywords: errmon ${t_em}s ($c_em lines)  grep -F -i ${t_gr}s ($c_gr lines)  grep/errmon $(echo "scale=2; $t_gr / $t_em" | bc -l)"

args_of --regex "$data/regex-20.txt"
t_em=$(best "$errmon" match --count "${ARGS[@]}" "$corpus"); c_em=$("$errmon" match --count "${ARGS[@]}" "$corpus")
t_gr=$(best grep -E -c -f "$data/regex-20.txt" "$corpus"); c_gr=$(grep -E -c -f "$data/regex-20.txt" "$corpus")
echo "20 regex keys: errmon ${t_em}s ($c_em lines)  grep -E ${t_gr}s ($c_gr lines)  grep/errmon $(echo "scale=2; $t_gr / $t_em" | bc -l)"

args_of --keyword "$data/keywords-1000.txt"
t_1000=$(best "$errmon" match --count "${ARGS[@]}" "$corpus")
args_of --keyword "$data/keywords-100.txt"
t_100=$(best "$errmon" match --count "${ARGS[@]}" "$corpus")
echo "keywords 1000 vs 100 (whole tool): ${t_1000}s / ${t_100}s = $(echo "scale=2; $t_1000 / $t_100" | bc -l)"

"$build/bench/viradode_bench" --data="$data" --benchmark_filter='BM_Keywords/keywords:(100|1000)/plain:0|BM_IdleMonitor' \
  --benchmark_format=console 2>/dev/null | grep -E '^BM_'

"$build/tests/test_burst" --gtest_brief=1 | tail -1
