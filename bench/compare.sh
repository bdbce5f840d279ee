#!/usr/bin/env bash
# errmon match --count (its default threads, and one: --jobs 1) side by side
# with grep (LC_ALL=C and C.UTF-8), ripgrep and the bare engine
# (bench/bare_scan: one scan of the whole input) on one corpus and the same
# keys: 1, 10, 100 and 1000 keywords, 1, 20 and 100 regular expressions, and
# the shipped configuration files.  For each key set: the best of RUNS
# wall-clock times, the ratio of errmon's time (default threads) to each
# other tool's (below 1: errmon is faster), the matched-line counts and
# the peak resident memory (/usr/bin/time -v).  Then the time to compile 1000
# keywords and the memory of 10,000 register/shutdown cycles.
#
# Grep, ripgrep and the bare engine cannot form the groups of configuration
# files: they are given every key of every group, so their counts there are
# those of "any key" and errmon's (whole groups) is lower.
#
# Builds what it needs in build-bench (Release).  RUNS=5 by default.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
data=${DATA_DIR:-$build/bench-data}
runs=${RUNS:-5}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRADODE_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target errmon bare_scan cycles >/dev/null
[ -f "$data/corpus.log" ] || python3 "$here/bench/gen_corpus.py" "$data"
errmon=$build/tools/errmon
bare=$build/bench/bare_scan
corpus=$data/corpus.log
for t in grep rg /usr/bin/time bc; do
  command -v "$t" >/dev/null || { echo "compare.sh: $t is needed" >&2; exit 2; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# best wall-clock seconds of RUNS runs of a command (output to a file: grep
# stops at its first match when it writes to /dev/null)
best() {
  local b="" s e t
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s%N)
    "$@" >"$scratch/out" 2>/dev/null || true
    e=$(date +%s%N)
    t=$(( e - s ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "scale=4; $b / 1000000000" | bc -l
}
count() { "$@" 2>/dev/null | tail -1 || true; }
peak_mb() {
  /usr/bin/time -v "$@" 2>"$scratch/time" >/dev/null || true
  awk -F: '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$scratch/time"
}
ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }

# The key sets: errmon's arguments, grep's and ripgrep's options and
# pattern file, the bare engine's arguments.
conf_files=("$here"/conf/*.conf)
conf_patterns() {  # every key of the shipped files as one extended expression each
  python3 - "${conf_files[@]}" <<'EOF'
import re, sys
for path in sys.argv[1:]:
    for line in open(path, encoding="latin-1"):
        m = re.match(r'\s*(KEYWORDS|REGEX_KEY):\s*(.*)', line, re.I)
        if not m:
            continue
        for s in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2)):
            s = s.replace('\\"', '"')
            if not s:
                continue
            if m.group(1).upper() == "KEYWORDS":  # lower-case text: any case of the key
                s = "".join("[%s%s]" % (c, c.upper()) if c.isalpha() else re.sub(r'([][\\.^$*+?{}()|])', r'\\\1', c) for c in s)
            print(s)
EOF
}
conf_patterns >"$scratch/conf.txt"

set_args() {  # name -> EM_ARGS GREP_OPTS RG_OPTS PAT BARE_ARGS
  local kind=${1%%-*} n=${1#*-}
  EM_ARGS=() BARE_ARGS=() RG_OPTS=()
  case $kind in
    kw) PAT=$data/keywords-$n.txt GREP_OPTS=(-F -i) RG_OPTS=(-F -i)
        while IFS= read -r k; do EM_ARGS+=(--keyword "$k"); done <"$PAT"
        BARE_ARGS=(--keywords "$PAT") ;;
    re) PAT=$data/regex-$n.txt GREP_OPTS=(-E)
        while IFS= read -r k; do EM_ARGS+=(--regex "$k"); done <"$PAT"
        BARE_ARGS=(--regex "$PAT") ;;
    conf) PAT=$scratch/conf.txt GREP_OPTS=(-E)
        for f in "${conf_files[@]}"; do EM_ARGS+=(--conf "$f"); BARE_ARGS+=(--conf "$f"); done ;;
  esac
}

echo "corpus: $(wc -l <"$corpus") lines, $(du -h "$corpus" | cut -f1); $(nproc) cores; $(date -u +%Y-%m-%d); best of $runs"
cat "$corpus" >/dev/null  # in the page cache for everyone
printf '%-9s | %-49s | %-27s | %-30s | %s\n' "keys" "seconds: errmon em-J1 grep-C grep-UTF8 rg bare" \
  "errmon/ grep-C grep-U8 rg bare" "matched lines: em gC gU rg bare" "peak MB: em gC gU rg bare"
for set in kw-1 kw-10 kw-100 kw-1000 re-1 re-20 re-100 conf-shipped; do
  set_args "$set"
  em=(env LC_ALL=C "$errmon" match --count "${EM_ARGS[@]}" "$corpus")
  em1=(env LC_ALL=C "$errmon" match --count --jobs 1 "${EM_ARGS[@]}" "$corpus")
  gc=(env LC_ALL=C grep -c "${GREP_OPTS[@]}" -f "$PAT" "$corpus")
  gu=(env LC_ALL=C.UTF-8 grep -c "${GREP_OPTS[@]}" -f "$PAT" "$corpus")
  rgc=(rg -c --no-config "${RG_OPTS[@]}" -f "$PAT" "$corpus")
  bs=("$bare" "${BARE_ARGS[@]}" "$corpus")
  t_em=$(best "${em[@]}"); t_em1=$(best "${em1[@]}"); t_gc=$(best "${gc[@]}"); t_gu=$(best "${gu[@]}"); t_rg=$(best "${rgc[@]}"); t_bs=$(best "${bs[@]}")
  printf '%-9s | %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f | %6s %6s %6s %6s | %6s %6s %6s %6s %6s | %5s %5s %5s %5s %5s\n' "$set" \
    "$t_em" "$t_em1" "$t_gc" "$t_gu" "$t_rg" "$t_bs" \
    "$(ratio "$t_em" "$t_gc")" "$(ratio "$t_em" "$t_gu")" "$(ratio "$t_em" "$t_rg")" "$(ratio "$t_em" "$t_bs")" \
    "$(count "${em[@]}")" "$(count "${gc[@]}")" "$(count "${gu[@]}")" "$(count "${rgc[@]}")" "$(count "${bs[@]}")" \
    "$(peak_mb "${em[@]}")" "$(peak_mb "${gc[@]}")" "$(peak_mb "${gu[@]}")" "$(peak_mb "${rgc[@]}")" "$(peak_mb "${bs[@]}")"
done

set_args kw-1000
t_reg=$(best env LC_ALL=C "$errmon" match --count "${EM_ARGS[@]}" /dev/null)
echo "errmon match with 1000 keywords on empty input (start, compile, exit): ${t_reg}s"
"$build/bench/cycles" 10000 1000 "$data/keywords-1000.txt"
