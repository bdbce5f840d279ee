#!/bin/sh
# errmon's argument checks: each bad command line exits with status 2 and
# names the fault on stderr; then a watch stops cleanly on SIGTERM and SIGINT.
# usage: errmon_cli_test.sh path/to/errmon
errmon=$1
fail=0
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# expect_bad "message part" args...
expect_bad() {
    want=$1
    shift
    "$errmon" "$@" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    if [ "$rc" -ne 2 ]; then
        echo "FAIL: errmon $*: exit status $rc, expected 2"
        fail=1
    fi
    if ! grep -qF -- "$want" "$tmp/err"; then
        echo "FAIL: errmon $*: stderr lacks '$want':"
        cat "$tmp/err"
        fail=1
    fi
    if [ -s "$tmp/out" ]; then
        echo "FAIL: errmon $*: wrote to stdout"
        fail=1
    fi
}

expect_bad "type gen needs at least one --keyword, --regex or --conf"
expect_bad "type gen needs at least one" --type gen --json
expect_bad "unknown option '--bogus'" --keyword ecc --bogus
expect_bad "unknown option '-k'" -k ecc
expect_bad "unexpected argument 'ecc'" --keyword ecc ecc
expect_bad "option --keyword needs a value" --keyword
expect_bad "option --regex needs a value" --type ecc --regex
expect_bad "option --conf needs a value" --keyword a --conf
expect_bad "option --interval needs a value" --keyword a --interval
expect_bad "option --type needs a value" --type
expect_bad "bad --type 'gem' (gen, ecc or all)" --type gem --keyword a
expect_bad "bad --interval 'x' (a number of seconds)" --keyword a --interval x
expect_bad "bad --interval '5s' (a number of seconds)" --keyword a --interval 5s
expect_bad "bad --interval '' (a number of seconds)" --keyword a --interval=
expect_bad "bad --interval '99999999999999999999' (a number of seconds)" --keyword a --interval 99999999999999999999
expect_bad "bad --interval '0' (at least 1 second)" --keyword a --interval 0
expect_bad "option --json takes no value" --keyword a --json=1

# 64 keys are accepted (checked by the stop below), 65 are not.
keys64=""
i=0
while [ $i -lt 64 ]; do keys64="$keys64 --keyword k$i"; i=$((i + 1)); done
# shellcheck disable=SC2086
expect_bad "too many --keyword, --regex and --conf options (at most 64)" $keys64 --regex x

# stop_on SIGNAL: a running watch ends with status 0 after the signal.
stop_on() {
    # shellcheck disable=SC2086
    "$errmon" $keys64 --interval=2 >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    sleep 0.3
    kill -"$1" "$pid"
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: errmon still running 10 s after SIG$1"
        kill -KILL "$pid"
        fail=1
    fi
    wait "$pid"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "FAIL: errmon stopped by SIG$1 with status $rc"
        cat "$tmp/err"
        fail=1
    fi
}
stop_on TERM
stop_on INT

[ $fail -eq 0 ] && echo "errmon command line: all checks passed"
exit $fail
