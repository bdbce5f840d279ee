#!/bin/sh
# errmon's command line, checked on the exit status and the output together:
# the option forms each command accepts, every refusal (status 2 and one
# message naming the cause, nothing on stdout), the run-time failures
# (status 1), write errors and closed pipes, and the fields of a watched
# kernel-log event.
# usage: errmon_cli_test.sh path/to/errmon path/to/conf-dir
errmon=$1
case $errmon in /*) ;; *) errmon=$PWD/$errmon ;; esac  # some checks run elsewhere
confdir=$2
fail=0
tmp=$(mktemp -d) || exit 1
devkmsg=/proc/sys/kernel/printk_devkmsg
devkmsg_saved=""  # set while the storms have lifted the kernel log's rate limit
trap 'rm -rf "$tmp"; [ -z "$devkmsg_saved" ] || echo "$devkmsg_saved" >"$devkmsg"' EXIT
trap 'exit 1' INT TERM
tag="errmon-cli-test-$$"

bad() {
    echo "FAIL: $*"
    fail=1
}

# expect STATUS "stderr part" ARGS... : the status, the message, and no
# output on stdout for a non-zero status.  An empty part wants an empty stderr.
expect() {
    want_rc=$1
    want_err=$2
    shift 2
    "$errmon" "$@" <"$tmp/in" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    [ "$rc" -eq "$want_rc" ] || bad "errmon $*: exit status $rc, expected $want_rc: $(cat "$tmp/err")"
    if [ -z "$want_err" ]; then
        [ -s "$tmp/err" ] && bad "errmon $*: unexpected stderr: $(cat "$tmp/err")"
    elif ! grep -qF -- "$want_err" "$tmp/err"; then
        bad "errmon $*: stderr lacks '$want_err': $(cat "$tmp/err")"
    fi
    if [ "$want_rc" -eq 2 ] && [ -s "$tmp/out" ]; then bad "errmon $*: wrote to stdout"; fi
    return 0
}

# Fixtures: a configuration file, one with only broken lines, one with an
# invalid expression, one with an upper-case keyword; a message file whose
# name starts with a dash; an EDAC tree.
printf 'KEYWORDS: "edac ", " ce "\n' >"$tmp/good.conf"
printf 'root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n' >"$tmp/passwd"
printf 'REGEX_KEY: "EDAC MC([0-9]"\n' >"$tmp/badre.conf"
printf 'KEYWORDS: "EDAC"\n' >"$tmp/upper.conf"
printf 'KEYWORDS: "edac "\nKEYWORDS: "unclosed\n' >"$tmp/partial.conf"
mkdir "$tmp/confs" "$tmp/empty"
cp "$tmp/good.conf" "$tmp/confs/a.conf"
echo "kern.err: EDAC MC0: 1 CE memory read error on DIMM_A1" >"$tmp/in"
cp "$tmp/in" "$tmp/-dash"
mc="$tmp/root/sys/devices/system/edac/mc/mc0"
mkdir -p "$mc/dimm0"
echo DIMM_A1 >"$mc/dimm0/dimm_label"
echo 2 >"$mc/dimm0/dimm_ce_count"
echo 0 >"$mc/dimm0/dimm_ue_count"
echo 0 >"$mc/ce_noinfo_count"
echo 0 >"$mc/ue_noinfo_count"

# ------------------------------------------------- accepted option forms
# match runs offline, so every form of the key options is checked on its
# output: the matched key in the first column.
while IFS='|' read -r key args; do
    # shellcheck disable=SC2086
    eval "set -- $args"
    expect 0 "" match "$@"
    [ "$(cut -f1 "$tmp/out" | sort -u)" = "$key" ] || bad "errmon match $args: printed '$(cat "$tmp/out")', key '$key' expected"
done <<EOF
edac|--keyword edac
edac|--keyword=edac
edac|-k edac
edac|-kedac
MC[0-9]|--regex='MC[0-9]'
MC[0-9]|-r 'MC[0-9]'
edac |--conf "$tmp/good.conf"
edac |--conf="$tmp/good.conf"
edac |-c "$tmp/good.conf"
edac |--conf-dir "$tmp/confs"
edac |--conf-dir="$tmp/confs"
edac |--conf-d "$tmp/confs"
edac|-k edac -- "$tmp/-dash"
edac|-k edac - "$tmp/-dash"
EOF
expect 0 "" match -j -k edac
grep -qxF '{"key":"edac","file":null,"msg":"kern.err: EDAC MC0: 1 CE memory read error on DIMM_A1"}' "$tmp/out" ||
    bad "match --json printed: $(cat "$tmp/out")"
expect 0 "" match --count --json -k edac - "$tmp/-dash"
grep -qxF '{"matched":2}' "$tmp/out" || bad "match --count --json printed: $(cat "$tmp/out")"
expect 1 "" match -k nothing
expect 0 "1 line with syntax errors ignored (line 2)" match -c "$tmp/partial.conf"

# A key that another dialect reads otherwise: a warning naming the
# character and how to write it; --strict refuses it, and a file's broken
# lines, in watch, run and match (before anything is watched or run).
printf 'REGEX_KEY: "EDAC MC[0-9]"\nREGEX_KEY: "(CE|UE)"\n' >"$tmp/alt.conf"
expect 1 "errmon: warning: regular-expression key '(CE|UE)': '|' matches itself here, the dialect has no alternation: write each alternative as a key of its own" match -r '(CE|UE)'
expect 0 "errmon: warning: configuration file $tmp/alt.conf: regular-expression key '(CE|UE)': '|' matches itself here" match -c "$tmp/alt.conf"
expect 1 "'\\w' matches 'w' here: write [A-Za-z0-9_]" match -r 'CE\w'
# (Below an empty --root, a watch or run that wrongly passed its checks
# ends at once: it finds no kernel log.)
for cmd in watch match run; do
    tail=""
    [ "$cmd" = match ] || tail="--root $tmp/empty"
    [ "$cmd" = run ] && tail="$tail -- true"
    # shellcheck disable=SC2086
    expect 2 "errmon: regular-expression key '(CE|UE)': '|' matches itself here" $cmd --strict -r '(CE|UE)' $tail
    grep -qF "(refused: --strict)" "$tmp/err" || bad "$cmd --strict: $(cat "$tmp/err")"
    # shellcheck disable=SC2086
    expect 2 "configuration file $tmp/alt.conf: regular-expression key '(CE|UE)'" $cmd --strict -c "$tmp/alt.conf" $tail
    # shellcheck disable=SC2086
    expect 2 "configuration file $tmp/partial.conf: 1 line with syntax errors (line 2) (refused: --strict)" $cmd --strict -c "$tmp/partial.conf" $tail
done
expect 0 "" match --strict -k edac -c "$tmp/good.conf" -r 'MC[0-9]'

# Every command answers --help and --version on stdout with status 0.
for cmd in "" watch match snapshot delta run; do
    # shellcheck disable=SC2086
    expect 0 "" $cmd --help
    grep -q "^usage: errmon" "$tmp/out" || [ -z "$cmd" ] || bad "errmon $cmd --help: no usage line"
    # shellcheck disable=SC2086
    expect 0 "" $cmd --version
    grep -q "^errmon (viradode) " "$tmp/out" || bad "errmon $cmd --version printed: $(cat "$tmp/out")"
done
expect 0 "" help match
grep -q "^usage: errmon match" "$tmp/out" || bad "errmon help match: $(cat "$tmp/out")"

# ------------------------------------------------------------ refusals
keys64=""
i=0
while [ $i -lt 65 ]; do keys64="$keys64 -k k$i"; i=$((i + 1)); done
while IFS='|' read -r want args; do
    eval "set -- $args"
    expect 2 "$want" "$@"
done <<EOF
watch: type gen needs at least one --keyword|
watch: type gen needs at least one|--type gen
watch: unknown option '--bogus'|-k ecc --bogus
watch: unknown option '-x'|-x
watch: unexpected argument 'ecc'|--keyword ecc ecc
watch: option '--keyword' needs a value|--keyword
watch: option '-k' needs a value|-k
watch: option '--regex' needs a value|--type ecc --regex
watch: option '--interval' needs a value|-k a --interval
watch: option '--json' takes no value|-k a --json=1
watch: option '--con' is ambiguous|--con x
watch: bad --type 'gem' (gen, ecc or all)|-t gem -k a
watch: bad --interval 'x' (a whole number of seconds from 1 to 86400)|-k a -i x
watch: bad --interval '5s'|-k a --interval 5s
watch: bad --interval ''|-k a --interval=
watch: bad --interval '0'|-k a -i 0
watch: bad --interval '86401'|-k a -i 86401
watch: bad --interval '99999999999999999999'|-k a -i 99999999999999999999
watch: empty --keyword|-k ''
keyword 'ECC' has upper-case letters|-k ECC
regular-expression key 'MC([0-9]' is not valid|-r 'MC([0-9]'
regular-expression key 'x++++++++++++++++++++{3,}' is not valid: expanded size above the limit|-r 'x++++++++++++++++++++{3,}'
regular-expression key '[z-a]' is not valid: range out of order|-r '[z-a]'
configuration file $tmp/nothere.conf: No such file or directory|-c "$tmp/nothere.conf"
configuration file no-such-file.conf: No such file or directory in /etc/viradode/ or |-c no-such-file.conf
configuration file $tmp/confs is a directory|-c "$tmp/confs"
configuration file /dev/null is not a regular file|-c /dev/null
configuration file $tmp/passwd has no valid key group: 2 lines are not KEYWORDS: or REGEX_KEY: lines of quoted strings (lines 1, 2)|-c "$tmp/passwd"
$tmp/badre.conf: regular-expression key 'EDAC MC([0-9]' is not valid|--conf "$tmp/badre.conf"
$tmp/upper.conf: keyword 'EDAC' has upper-case letters|--conf "$tmp/upper.conf"
--conf-dir $tmp/nodir: No such file or directory|--conf-dir "$tmp/nodir"
watch: too many keys and configuration files (at most 64)|$keys64
--root $tmp/nodir: not a directory|-k a --root "$tmp/nodir"
match: no key given|match
match: unknown option '--type'|match --type gen -k a
match: bad --jobs '0'|match -k a -J 0
match: bad --jobs 'x'|match -k a --jobs=x
configuration file $tmp/passwd has no valid key group|match -c "$tmp/passwd"
delta: expected one argument, SECONDS|delta
run: no command given|run
run: no command given|run -k a --
run: bad --fail-on 'sometimes'|run --fail-on console,sometimes -- true
run: option '--json' needs a value|run --json
--json $tmp/nodir/report.json: No such file or directory|run -k a --json "$tmp/nodir/report.json" -- true
regular-expression key '(' is not valid|run -r '(' -- true
delta: SECONDS must be a whole number|delta 1s
snapshot: unexpected argument 'x'|snapshot x
unknown command 'frobnicate'|frobnicate
EOF
# A bare name is never a file of the current directory: a planted mce.conf
# is not read (the shipped one, where installed, is); ./mce.conf names it.
mkdir "$tmp/planted"
printf 'KEYWORDS: "planted"\n' >"$tmp/planted/mce.conf"
echo "kern.err: planted" >"$tmp/planted/line"
(cd "$tmp/planted" && "$errmon" match -c mce.conf line >"$tmp/out" 2>"$tmp/err")
rc=$?
grep -q planted "$tmp/out" && bad "match -c mce.conf read the current directory's mce.conf: $(cat "$tmp/out")"
[ $rc -eq 1 ] || grep -qF "configuration file mce.conf: No such file or directory in /etc/viradode/" "$tmp/err" ||
    bad "match -c mce.conf from a directory with a planted one: status $rc: $(cat "$tmp/err")"
(cd "$tmp/planted" && "$errmon" match -c ./mce.conf line >"$tmp/out" 2>"$tmp/err")
[ "$(cut -f1 "$tmp/out")" = planted ] || bad "match -c ./mce.conf: $(cat "$tmp/out") $(cat "$tmp/err")"
if [ "$(id -u)" -ne 0 ]; then
    printf 'KEYWORDS: "x"\n' >"$tmp/locked.conf"
    chmod 000 "$tmp/locked.conf"
    expect 2 "configuration file $tmp/locked.conf cannot be read: Permission denied" -c "$tmp/locked.conf"
else
    echo "skipped: an unreadable configuration file (root reads every file)"
fi

# Run-time failures: status 1 with a message that says what to do.
expect 1 "cannot open the kernel log $tmp/empty/dev/kmsg: No such file or directory" -k a --root "$tmp/empty"
expect 1 "no memory ECC counters" -t ecc --root "$tmp/empty"
expect 2 "errmon: $tmp/missing: No such file or directory" match -k a "$tmp/missing"

# --------------------------------------------------- writes and pipes
expect 0 "" snapshot --root "$tmp/root"
grep -q DIMM_A1 "$tmp/out" || bad "snapshot --root: $(cat "$tmp/out")"

# A --root tree with FIFOs as a counter and a label: they read as absent and
# are never waited on, and a watch of the tree ends on SIGTERM.
fmc="$tmp/fifo/sys/devices/system/edac/mc/mc0"
mkdir -p "$fmc/dimm0"
mkfifo "$fmc/ce_count" "$fmc/dimm0/dimm_label"
echo 3 >"$fmc/dimm0/dimm_ce_count"
echo 0 >"$fmc/dimm0/dimm_ue_count"
echo 0 >"$fmc/ue_count"
timeout 60 "$errmon" snapshot --json --root "$tmp/fifo" >"$tmp/out" 2>"$tmp/err"
rc=$?
[ $rc -eq 0 ] || bad "snapshot --root with FIFOs: exit status $rc (124: it hung): $(cat "$tmp/err")"
grep -qF '{"controller":0,"label":"mc0 dimm 0","ce":3,"ue":0}' "$tmp/out" || bad "snapshot --root with FIFOs: $(cat "$tmp/out")"
"$errmon" watch -t ecc -i 1 --root "$tmp/fifo" >"$tmp/out" 2>"$tmp/err" &
pid=$!
n=0
while [ $n -lt 1000 ]; do
    caught=$(sed -n 's/^SigCgt:\t//p' "/proc/$pid/status" 2>/dev/null)
    [ -n "$caught" ] && [ $((0x$caught & 0x4002)) -eq $((0x4002)) ] && break
    n=$((n + 1))
    sleep 0.01
done
kill -TERM $pid
n=0
while kill -0 $pid 2>/dev/null && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done
if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    bad "watch -t ecc --root with FIFOs: still running 5 s after SIGTERM"
fi
wait $pid
rc=$?
[ $rc -eq 0 ] || bad "watch -t ecc --root with FIFOs stopped by SIGTERM with status $rc: $(cat "$tmp/err")"
for args in "snapshot --root $tmp/root" "--help" "match --help" "--version"; do
    # shellcheck disable=SC2086
    "$errmon" $args >/dev/full 2>"$tmp/err"
    rc=$?
    [ $rc -eq 1 ] || bad "errmon $args >/dev/full: exit status $rc, expected 1"
    grep -qF "write error on standard output: No space left on device" "$tmp/err" || bad "errmon $args >/dev/full: $(cat "$tmp/err")"
done
"$errmon" match -k edac "$tmp/in" >/dev/full 2>"$tmp/err"
rc=$?
[ $rc -eq 2 ] || bad "match >/dev/full: exit status $rc, expected 2"
grep -qF "write error on standard output" "$tmp/err" || bad "match >/dev/full: $(cat "$tmp/err")"
# A reader that goes away ends errmon quietly, even on endless input.
rc=$( { yes "kern.err: EDAC MC0: 1 CE" | "$errmon" match -k edac 2>"$tmp/err"; echo $? >"$tmp/rc"; } | head -1 >/dev/null; cat "$tmp/rc")
[ "$rc" = 0 ] || bad "match | head -1: exit status $rc"
[ -s "$tmp/err" ] && bad "match | head -1: $(cat "$tmp/err")"

# ------------------------------------------ match with several threads
# A file cut into slices of 4096 bytes (ERRMON_MATCH_SLICE) is matched by 4
# threads with the output, errors and status of one thread: lines of every
# length, so slice ends fall at every place of a line; lines longer than
# 1024 bytes (matched in pieces) across slice ends, with keys across piece
# ends; lines ending just before, at and after a slice end; NUL bytes; empty
# lines; a last line without a newline.
python3 - "$tmp/big" <<'EOF'
import sys
ce = b"kern.err: EDAC MC%d: 1 CE memory read error on DIMM_A%d (channel:0 slot:0 page:0x%x offset:0x0 grain:8 syndrome:0x0)"
ue = b"kern.crit: EDAC MC%d: 1 UE memory scrubbing error on DIMM_B%d (channel:1 slot:0 page:0x%x offset:0x0 grain:8)"
usb = b"kern.info: usb 1-%d: new high-speed USB device number %d using xhci_hcd"
out = bytearray()
for i in range(1200):
    k = i % 11
    if k == 0:
        line = b"kern.warn: " + b"x" * (900 + 61 * (i % 80)) + b" " + ue % (i % 4, i % 8, i)
    elif k == 3:
        line = (ce % (i % 4, i % 8, i)).replace(b": 1 CE", b":\0 1 CE" if i % 2 else b": 1 CE\0")
    elif k == 5:
        line = b""
    elif k in (1, 7):
        line = ce % (i % 4, i % 8, i) + b" " + b"y" * (i % 90)
    else:
        line = usb % (i % 9, i)
    out += line + b"\n"
    if i % 13 == 0:  # a line ending at a slice end, 1 byte before or after it, and a match next
        end = (len(out) // 4096 + 1) * 4096 + (i // 13) % 3 - 1
        end += 4096 if end - len(out) < 13 else 0
        out += b"kern.info: " + b"w" * (end - len(out) - 12) + b"\n" + ce % (1, 1, i) + b"\n"
out += b"kern.warn: " + b"z" * 3000 + b" EDAC MC0: 1 CE"
open(sys.argv[1], "wb").write(out)
EOF
printf 'KEYWORDS: "edac ", " ue "\nREGEX_KEY: "usb 1-[0-3]:", "number [0-9]*7 "\n' >"$tmp/groups.conf"
while IFS='|' read -r want args; do
    # shellcheck disable=SC2086
    eval "set -- $args"
    "$errmon" match -J 1 "$@" >"$tmp/out1" 2>"$tmp/err1"
    rc1=$?
    ERRMON_MATCH_SLICE=4096 "$errmon" match -J 4 "$@" >"$tmp/out4" 2>"$tmp/err4"
    rc4=$?
    [ "$rc1" -eq "$want" ] || bad "match -J 1 $args: exit status $rc1, expected $want"
    [ "$rc4" -eq "$rc1" ] || bad "match -J 4 $args: exit status $rc4, -J 1 gave $rc1"
    cmp -s "$tmp/out1" "$tmp/out4" || bad "match -J 4 $args: output differs from -J 1 ($(wc -l <"$tmp/out1") and $(wc -l <"$tmp/out4") lines)"
    cmp -s "$tmp/err1" "$tmp/err4" || bad "match -J 4 $args: stderr '$(cat "$tmp/err4")', -J 1 wrote '$(cat "$tmp/err1")'"
    [ "$want" -eq 1 ] || [ -s "$tmp/out1" ] || bad "match -J 1 $args: no output"
done <<EOF
0|-k edac "$tmp/big"
0|-j -k 'memory read' -r 'MC[0-3]: 1 UE' "$tmp/big"
0|-r '^\$' -r 'z\$' -c "$tmp/groups.conf" "$tmp/big"
0|--count -k ' ce ' "$tmp/big"
0|--count -j -k edac "$tmp/big" "$tmp/big"
2|-k edac "$tmp/big" "$tmp/missing" "$tmp/empty" "$tmp/big"
1|-k nothing "$tmp/big"
EOF
ERRMON_MATCH_SLICE=4096 "$errmon" match -J 4 -k edac "$tmp/big" >/dev/full 2>"$tmp/err"
rc=$?
[ $rc -eq 2 ] || bad "match -J 4 >/dev/full: exit status $rc, expected 2"
grep -qF "write error on standard output" "$tmp/err" || bad "match -J 4 >/dev/full: $(cat "$tmp/err")"
rc=$( { ERRMON_MATCH_SLICE=4096 "$errmon" match -J 4 -k edac "$tmp/big" 2>"$tmp/err"; echo $? >"$tmp/rc"; } | head -1 >/dev/null; cat "$tmp/rc")
[ "$rc" = 0 ] || bad "match -J 4 | head -1: exit status $rc"
[ -s "$tmp/err" ] && bad "match -J 4 | head -1: $(cat "$tmp/err")"

# ---------------------------------------------------- a live watch
# wait_ready PID: until the watch catches SIGINT and SIGTERM and its
# console thread holds the kernel log open.
wait_ready() {
    n=0
    while [ $n -lt 1000 ]; do
        caught=$(sed -n 's/^SigCgt:\t//p' "/proc/$1/status" 2>/dev/null)
        if [ -n "$caught" ] && [ $((0x$caught & 0x4002)) -eq $((0x4002)) ] &&
            ls -l "/proc/$1/fd" 2>/dev/null | grep -q "$2"; then
            return 0
        fi
        n=$((n + 1))
        sleep 0.01
    done
    return 1
}

# stop_on SIGNAL ARGS...: a running watch ends with status 0 after the signal.
stop_on() {
    sig=$1
    shift
    "$errmon" "$@" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    wait_ready $pid /dev/kmsg || bad "errmon $*: not ready: $(cat "$tmp/err")"
    kill -"$sig" $pid
    wait $pid
    rc=$?
    [ $rc -eq 0 ] || bad "errmon $* stopped by SIG$sig with status $rc: $(cat "$tmp/err")"
}
# Under --root the kernel log is looked for below the root too.
mkdir -p "$tmp/root/dev"
ln -s /dev/kmsg "$tmp/root/dev/kmsg"
if [ -r /dev/kmsg ]; then
    stop_on TERM -k a -i 2
    stop_on INT --keyword=a --interval=2 --json
    stop_on TERM watch -j -ka -r 'x[0-9]' -c "$tmp/good.conf" --conf-dir "$tmp/confs"
    stop_on TERM -t all -k a --root "$tmp/root"
    [ -s "$tmp/err" ] && bad "watch -t all --root with EDAC: $(cat "$tmp/err")"
else
    echo "skipped: a live watch (cannot read /dev/kmsg)"
fi

# The fields of a console event: written to the kernel log (as root, one
# line, tagged), read back as JSON.
if [ -w /dev/kmsg ]; then
    "$errmon" -j -k "$tag" -c "$tmp/good.conf" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    if wait_ready $pid /dev/kmsg; then
        echo "<3>$tag: EDAC MC0: 1 CE memory read error on DIMM_A1 (errmon test line)" >/dev/kmsg
        n=0
        while ! grep -qF "$tag" "$tmp/out" && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done
    else
        bad "watch -j: not ready: $(cat "$tmp/err")"
    fi
    kill -TERM $pid
    wait $pid
    python3 - "$tmp/out" "$tag" <<'PY' || fail=1
import json, re, sys
# Other tests may log matching lines meanwhile: this test's line is the tagged one.
lines = [l for l in open(sys.argv[1]).read().splitlines() if sys.argv[2] in l]
if len(lines) != 1:
    sys.exit("FAIL: watch -j printed %r" % lines)
e = json.loads(lines[0])
want = {"family": "console", "time_source": "kernel", "priority": 11, "facility": "user",
        "level": "err", "key": sys.argv[2], "file": None}
for k, v in want.items():
    if e.get(k) != v:
        sys.exit("FAIL: watch -j field %s is %r, expected %r: %s" % (k, e.get(k), v, lines[0]))
if not isinstance(e.get("seq"), int):
    sys.exit("FAIL: watch -j seq is not a number: " + lines[0])
if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d", e["time"]):
    sys.exit("FAIL: watch -j time: " + e["time"])
if not e["msg"].startswith("user.err: " + sys.argv[2] + ": EDAC MC0"):
    sys.exit("FAIL: watch -j msg: " + e["msg"])
PY
else
    echo "skipped: a kernel-log event (writing /dev/kmsg needs root)"
fi

# ------------------------------------------------------------ errmon run
ce_file="$mc/dimm0/dimm_ce_count"
# Keys no other line of the kernel log can hold: other tests may write to it
# meanwhile.
none="$tag-none"
mkdir "$tmp/tagconf"
printf 'KEYWORDS: "%s"\n' "$none" >"$tmp/tagconf/none.conf"
expect 0 "errmon: no hardware errors" run --conf-dir "$tmp/tagconf" -- true
# Besides the verdict, only a notice and the families this machine lacks.
grep -v -e '^errmon: notice: this machine has no memory ECC counters' -e '^errmon: not watched: ' "$tmp/err" |
    grep -qvx "errmon: no hardware errors" && bad "run -- true: $(cat "$tmp/err")"
expect 5 "errmon: no hardware errors" run -t gen -k "$none" -- sh -c 'echo out; exit 5'
[ "$(cat "$tmp/out")" = out ] || bad "run: the command's output is not passed through: $(cat "$tmp/out")"
expect 127 "errmon: no-such-command-$$: No such file or directory" run -k "$none" --json "$tmp/r.json" \
    --junit "$tmp/r.xml" -- "no-such-command-$$"
# A command that cannot be run still gets its reports, which say so.
python3 - "$tmp/r.json" "$tmp/r.xml" <<'PY' || fail=1
import json, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1]))
if r["status"] != 127 or r["command_error"] != "No such file or directory":
    sys.exit("FAIL: run of a missing command --json: %r" % r)
cases = {c.get("name"): c for c in ET.parse(sys.argv[2]).getroot().iter("testcase")}
f = cases["command"].find("failure")
if f is None or "could not be run" not in f.get("message"):
    sys.exit("FAIL: run of a missing command --junit: " + open(sys.argv[2]).read())
PY
KEEP=kept expect 0 "errmon: no hardware errors" run -t gen -k "$none" -- sh -c 'test "$KEEP" = kept'

# ECC counters under --root that change while the command runs: reported per
# module with its label; corrected errors alone fail the run only with
# --fail-on ce.
echo 0 >"$ce_file"
expect 0 "none of them fails the run" run -t ecc --root "$tmp/root" --json "$tmp/r.json" --junit "$tmp/r.xml" -- sh -c "echo 3 >$ce_file"
grep -qF "DIMM_A1: 3 corrected, 0 uncorrected" "$tmp/err" || bad "run -t ecc: $(cat "$tmp/err")"
echo 0 >"$ce_file"
expect 3 "DIMM_A1: 2 corrected, 0 uncorrected" run -t ecc --root "$tmp/root" --fail-on ce -- sh -c "echo 2 >$ce_file"
python3 - "$tmp/r.json" "$tmp/r.xml" <<'PY' || fail=1
import json, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1]))
want = {"status": 0, "failed": False, "hardware_errors": True,
        "counts": {"console": 0, "ce": 3, "ue": 0, "fma": 0, "lost": 0, "records_lost": 0},
        "modules": [{"name": "DIMM_A1", "ce": 3, "ue": 0}]}
for k, v in want.items():
    if r.get(k) != v:
        sys.exit("FAIL: run --json %s is %r, expected %r" % (k, r.get(k), v))
cases = {c.get("name"): c for c in ET.parse(sys.argv[2]).getroot().iter("testcase")}
if sorted(cases) != ["command", "console", "ecc", "fma"] or cases["ecc"].find("failure") is not None \
        or "3 corrected" not in cases["ecc"].find("system-out").text:
    sys.exit("FAIL: run --junit: " + open(sys.argv[2]).read())
# -t ecc asks for no console keys; the fault manager, where this machine has none, is skipped.
if cases["console"].find("skipped") is not None or cases["console"].find("error") is not None:
    sys.exit("FAIL: run --junit: console: " + open(sys.argv[2]).read())
PY

# An uncorrected-error line written to the kernel log while the command runs
# (as root, one tagged line) fails the run, reported with its key.
if [ -w /dev/kmsg ]; then
    echo 0 >"$ce_file"
    line="EDAC MC0: 1 UE memory read error on DIMM_A1 (errmon test line $tag)"
    expect 3 "file=\"$confdir/edac.conf\" msg=\"user.err: $line\"" run --root "$tmp/root" -c "$confdir/edac.conf" \
        --json "$tmp/r.json" --junit "$tmp/r.xml" --log "$tmp/r.log" -- sh -c "echo '<3>$line' >/dev/kmsg; echo 4 >$ce_file"
    grep -qF "DIMM_A1: 4 corrected, 0 uncorrected" "$tmp/err" || bad "run with a kernel-log line: $(cat "$tmp/err")"
    python3 - "$tmp/r.json" "$tmp/r.xml" "$tmp/r.log" "$line" <<'PY' || fail=1
import json, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1]))
# Other tests may log EDAC lines meanwhile: this run's line is the tagged one.
if r["status"] != 3 or r["counts"]["console"] < 1 or r["counts"]["ce"] != 4:
    sys.exit("FAIL: run --json: %r" % r)
console = [e for e in r["timeline"] if e["family"] == "console" and e["msg"].endswith(sys.argv[4])]
if len(console) != 1 or not console[0]["msg"].endswith(sys.argv[4]) or not console[0]["key"] \
        or not console[0]["file"].endswith("/edac.conf") \
        or not isinstance(console[0]["seq"], int) or console[0]["time_source"] != "kernel":
    sys.exit("FAIL: run --json timeline: %r" % r["timeline"])
times = [e["time"] for e in r["timeline"]]
if times != sorted(times):
    sys.exit("FAIL: run --json timeline out of order: %r" % times)
failed = [c.get("name") for c in ET.parse(sys.argv[2]).getroot().iter("testcase") if c.find("failure") is not None]
if failed != ["console"]:
    sys.exit("FAIL: run --junit failures %r" % failed)
log = [json.loads(l) for l in open(sys.argv[3])]
if not any(e.get("msg", "").endswith(sys.argv[4]) for e in log):
    sys.exit("FAIL: run --log lacks the line: %r" % log)
PY
    # A line logged before the start counts only with --since-boot.
    echo "<4>$tag: mce: [Hardware Error]: errmon test line before the start" >/dev/kmsg
    expect 0 "errmon: no hardware errors" run -t gen -k "$tag: mce" -- true
    expect 3 "(before the start)" run -t gen -k "$tag: mce" --since-boot --json "$tmp/r.json" -- true
    grep -qF '"before_start":true' "$tmp/r.json" || bad "run --since-boot --json: $(cat "$tmp/r.json")"
else
    echo "skipped: run with a kernel-log line (writing /dev/kmsg needs root)"
fi

# Storms (as root, with the kernel's rate limit lifted for them): every
# record of a burst counted once; a run whose errmon was held up while the
# kernel overwrote records is never clean (status 4, "incomplete"), and says
# so in every report.
if [ -w /dev/kmsg ] && saved=$(cat "$devkmsg" 2>/dev/null) && echo on >"$devkmsg" 2>/dev/null; then
    devkmsg_saved=$saved
    burst='import os, sys
fd = os.open("/dev/kmsg", os.O_WRONLY)
for i in range(int(sys.argv[2])):
    os.write(fd, b"<%d>EDAC MC0: 1 UE %s id=%d\n" % ((3, 4, 6, 27)[i % 4], sys.argv[1].encode(), i))'
    expect 3 "1000 messages matched" run -t gen -k "$tag-burst" --json "$tmp/r.json" -- python3 -c "$burst" "$tag-burst" 1000
    python3 - "$tmp/r.json" <<'PY' || fail=1
import json, sys
r = json.load(open(sys.argv[1]))
seqs = [e["seq"] for e in r["timeline"] if e["family"] == "console"]
if r["counts"]["console"] != 1000 or len(set(seqs)) != 1000 or r["incomplete"]:
    sys.exit("FAIL: run over a burst of 1000: counts %r, %d distinct seqs" % (r["counts"], len(set(seqs))))
# The priorities as written, each with its own record (a user write of a level is user's).
prios = [e["priority"] for e in sorted(r["timeline"], key=lambda e: int(e["msg"].rsplit("id=", 1)[1]))]
if prios != [(11, 12, 14, 27)[i % 4] for i in range(1000)]:
    sys.exit("FAIL: run over a burst: priorities not each record's own")
PY
    expect 4 "errmon: incomplete:" run -t gen -k "$none" --json "$tmp/r.json" --junit "$tmp/r.xml" -- \
        sh -c 'kill -STOP $PPID; python3 -c "$1" "$2" 30000; kill -CONT $PPID' sh "$burst" "$tag-storm"
    grep -qF "no hardware errors" "$tmp/err" && bad "run after a loss says it is clean: $(cat "$tmp/err")"
    python3 - "$tmp/r.json" "$tmp/r.xml" <<'PY' || fail=1
import json, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1]))
if r["status"] != 4 or not r["incomplete"] or r["counts"]["records_lost"] <= 0:
    sys.exit("FAIL: run after a loss --json: %r" % {k: r[k] for k in ("status", "incomplete", "counts")})
cases = {c.get("name"): c for c in ET.parse(sys.argv[2]).getroot().iter("testcase")}
if cases["console"].find("error") is None:
    sys.exit("FAIL: run after a loss --junit: no error on the console case: " + open(sys.argv[2]).read())
PY
    echo "$saved" >"$devkmsg"
    devkmsg_saved=""
else
    echo "skipped: storms in the kernel log (writing /dev/kmsg and $devkmsg needs root)"
fi

[ $fail -eq 0 ] && echo "errmon command line: all checks passed"
exit $fail
