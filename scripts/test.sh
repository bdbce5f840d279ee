#!/usr/bin/env bash
# Builds the project and runs every test: a plain build, then under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer,
# then a bounded fuzzing run of the configuration-file loader.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

total=0
run() {  # run DIR CMAKE-ARGS...
  local dir=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) | tee "$dir/ctest.out"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.out")
  total=$((total + ${n:-0}))
}

run build
run build-asan -DVIRADODE_SANITIZE=address,undefined -DVIRADODE_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run build-tsan -DVIRADODE_SANITIZE=thread -DVIRADODE_BENCH=OFF
if [ -x fuzz/run.sh ] || [ -f fuzz/run.sh ]; then
  bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
echo "all tests passed"
echo "$total passed, 0 failed"
