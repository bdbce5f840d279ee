#!/usr/bin/env bash
# Builds the project and runs every test: a plain build, then under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer,
# then every fuzz target for a bounded time (FUZZ_SECONDS each, default 30).
#
# It prints one line per step and, for a failed test, that test's output.
# The logs stay in the build directories: DIR/configure.log, DIR/build.log,
# DIR/ctest.log (every test's result and a failed test's output) and
# DIR/Testing/Temporary/LastTest.log (every test's output); the fuzz runs'
# in build-fuzz/fuzz-logs/.
#
# The last line is "N passed, N failed, N skipped" and the status is 0 only
# when nothing failed.  A step that must run and did not (no tests found, a
# build without its sanitizer, the fuzz script missing) counts as a failure;
# each skipped test is listed with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
fuzz_seconds=${FUZZ_SECONDS:-30}

passed=0
failed=0
skipped=0
failures=()      # "what: why"
skip_list=()     # "build: test: reason"
tty=0
[ -t 1 ] && tty=1

fail_step() {  # fail_step WHAT WHY
  failures+=("$1: $2")
  failed=$((failed + 1))
  echo "FAILED: $1: $2"
}

# Lines of a test's result in ctest's output: " 12/254 Test  #12: Name ....   Passed   0.01 sec"
result_re='^ *[0-9]+/[0-9]+ +Test +#[0-9]+: '

# The output of each failed test, from ctest's log (at most 150 lines each).
show_failures() {  # show_failures CTEST-LOG
  awk -v re="$result_re" '
    $0 ~ re { show = ($0 ~ /\*\*\*(Failed|Timeout|Exception)|Not Run/); n = 0
              if (show) print; next }
    /^ *Start +[0-9]+: / { show = 0; next }
    /^[0-9]+% tests passed/ { show = 0 }
    show { if (++n <= 150) print; else if (n == 151) print "    ... (more in the log)" }
  ' "$1"
}

# "name: reason" of every skipped test, from ctest's full log.
skip_reasons() {  # skip_reasons LASTTEST-LOG NAME...
  local log=$1; shift
  local name reason
  for name in "$@"; do
    reason=$(awk -v t="$name" '
      index($0, "Test: ") && substr($0, index($0, "Test: ") + 6) == t { inside = 1; next }
      inside && /: Skipped$/ { getline; print; exit }
      inside && /^<end of output>/ { exit }
    ' "$log")
    echo "$name: ${reason:-no reason given}"
  done
}

# run DIR SANITIZER-OR-EMPTY CMAKE-ARGS...
run() {
  local dir=$1 san=$2; shift 2
  local t0 t1
  t0=$(date +%s)
  printf '=== %s: configure, build ... ' "$dir"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    echo
    tail -n 40 "$dir/configure.log"
    fail_step "$dir" "configure failed (log: $dir/configure.log)"
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    echo
    grep -E -m 40 'error|Error|undefined reference' "$dir/build.log" || tail -n 40 "$dir/build.log"
    fail_step "$dir" "build failed (log: $dir/build.log)"
    return
  fi
  t1=$(date +%s)
  printf 'ok (%ss)\n' $((t1 - t0))

  # The build must hold tests, each built, and under its sanitizer.
  local listed
  listed=$(cd "$dir" && ctest -N | sed -n 's/^Total Tests: *//p')
  if [ "${listed:-0}" -eq 0 ]; then
    fail_step "$dir" "no tests found"
    return
  fi
  if (cd "$dir" && ctest -N) | grep '_NOT_BUILT' >/dev/null; then
    fail_step "$dir" "test programs missing: $( (cd "$dir" && ctest -N) | grep -o '[a-z_0-9]*_NOT_BUILT' | tr '\n' ' ')"
    return
  fi
  if [ -n "$san" ] && ! nm "$dir/tests/test_kmsg" 2>/dev/null | grep " __${san}_" >/dev/null; then
    fail_step "$dir" "the tests are not built with the $san sanitizer"
    return
  fi

  printf '    %s tests ... ' "$listed"
  t0=$(date +%s)
  local log="$dir/ctest.log" rc=0
  if [ "$tty" -eq 1 ]; then
    # A counter of the tests done, on one line.
    set +e
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) 2>&1 | tee "$log" |
      awk -v re="$result_re" '$0 ~ re { split($1, a, "/"); printf "\r    %d/%d tests ... ", a[1], a[2]; fflush() }'
    rc=${PIPESTATUS[0]}
    set -e
    printf '\r    %s tests ... ' "$listed"
  else
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) >"$log" 2>&1 || rc=$?
  fi
  t1=$(date +%s)

  local p f s
  p=$(grep -E -c "$result_re.* Passed +[0-9.]+ sec" "$log" || true)
  s=$(grep -E -c "$result_re.*\*\*\*Skipped" "$log" || true)
  f=$(grep -E -c "$result_re.*(\*\*\*(Failed|Timeout|Exception)|Not Run)" "$log" || true)
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  printf '%s passed, %s failed, %s skipped (%ss)\n' "$p" "$f" "$s" $((t1 - t0))
  if [ "$((p + f + s))" -ne "$listed" ]; then
    fail_step "$dir" "$listed tests listed, $((p + f + s)) reported (log: $log)"
  elif [ "$f" -eq 0 ] && [ "$rc" -ne 0 ]; then
    fail_step "$dir" "ctest failed with status $rc (log: $log)"
  fi
  if [ "$f" -gt 0 ]; then
    show_failures "$log"
    failures+=("$dir: $f tests failed (log: $log)")
  fi
  if [ "$s" -gt 0 ]; then
    local names
    mapfile -t names < <(grep -E "$result_re.*\*\*\*Skipped" "$log" |
                         sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/')
    while IFS= read -r line; do
      skip_list+=("$dir: $line")
    done < <(skip_reasons "$dir/Testing/Temporary/LastTest.log" "${names[@]}")
  fi
}

run build ""
run build-asan asan -DVIRADODE_SANITIZE=address,undefined -DVIRADODE_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run build-tsan tsan -DVIRADODE_SANITIZE=thread -DVIRADODE_BENCH=OFF

# Every fuzz target for its bounded time; each counts as one test.
if [ ! -f fuzz/run.sh ]; then
  fail_step fuzz "fuzz/run.sh is missing"
else
  echo "=== fuzz: every target for ${fuzz_seconds}s"
  fuzz_log=$(mktemp)
  bash fuzz/run.sh "$fuzz_seconds" 2>&1 | tee "$fuzz_log" | sed 's/^/    /' || true
  fp=$(grep -c '^=== fuzz_.* ok' "$fuzz_log" || true)
  ff=$(grep -c '^=== fuzz_.*FAILED\|^fuzz: fuzz_.*: no such target' "$fuzz_log" || true)
  passed=$((passed + fp))
  failed=$((failed + ff))
  if [ "$ff" -gt 0 ]; then
    failures+=("fuzz: $ff targets failed (logs: build-fuzz/fuzz-logs/)")
  elif ! grep -q '^fuzz: [0-9]* targets ran clean' "$fuzz_log"; then
    fail_step fuzz "the fuzz run did not finish (see above)"
  fi
  rm -f "$fuzz_log"
fi

if [ "${#skip_list[@]}" -gt 0 ]; then
  echo "skipped:"
  printf '    %s\n' "${skip_list[@]}"
fi
if [ "${#failures[@]}" -gt 0 ]; then
  echo "failed:"
  printf '    %s\n' "${failures[@]}"
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
