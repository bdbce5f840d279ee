#!/usr/bin/env bash
# Builds every fuzz target (fuzz/fuzz_*.cpp) with clang in its own build
# directory and runs each for a bounded time.
#
#   fuzz/run.sh [SECONDS [TARGET...]]     default 60 seconds, every target
#
# A target fuzz_NAME starts from a copy of tests/data/NAME/ when that
# directory exists and uses the dictionary fuzz/NAME.dict when it exists.
# Fails when no target was built, a named target does not exist, or a target
# found a crash, leak or timeout; the input that did it is left in
# build-fuzz/artifacts/ (crash-*, leak-*, timeout-*, oom-*) and the run's log
# in build-fuzz/fuzz-logs/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
dir=build-fuzz

mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVIRADODE_FUZZ=ON -DVIRADODE_SANITIZE=address,undefined \
  -DVIRADODE_TESTS=OFF -DVIRADODE_BENCH=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; echo "fuzz: configure failed"; exit 1; }
cmake --build "$dir" -j "$jobs" --target fuzz_all >"$dir/build.log" 2>&1 ||
  { tail -n 60 "$dir/build.log"; echo "fuzz: build failed (log: $dir/build.log)"; exit 1; }

mapfile -t built < <(grep -v '^$' "$dir/fuzz/targets.txt" || true)
if [ "${#built[@]}" -eq 0 ]; then
  echo "fuzz: no target was built"
  exit 1
fi
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  # Every source must have given its target.
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    t=$(basename "$src" .cpp)
    targets+=("$t")
  done
fi

mkdir -p "$dir/artifacts" "$dir/fuzz-logs"
failed=()
for t in "${targets[@]}"; do
  bin="$dir/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t: no such target"
    failed+=("$t")
    continue
  fi
  name=${t#fuzz_}
  corpus="$dir/fuzz-corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  [ -d "tests/data/$name" ] && cp -r "tests/data/$name"/. "$corpus"/
  args=(-max_total_time="$secs" -timeout=20 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  # A target may name its own options (fuzz/NAME.options: one per line).
  if [ -f "fuzz/$name.options" ]; then
    while read -r opt; do
      [ -n "$opt" ] && [ "${opt#\#}" = "$opt" ] && args+=("$opt")
    done <"fuzz/$name.options"
  fi
  log="$dir/fuzz-logs/$t.log"
  printf '=== %s for %ss ... ' "$t" "$secs"
  if "$bin" "${args[@]}" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "ok (${runs:-?} runs)"
  else
    echo "FAILED (log: $log)"
    grep -m 40 -E 'ERROR|SUMMARY|#[0-9]+ |Test unit written|==[0-9]+==' "$log" || tail -n 40 "$log"
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean"
