#!/bin/sh
# The service unit as generated: systemd-analyze security --offline=yes
# rates it 3.0 or better, and it keeps what errmon needs to work (the kernel
# log readable, rasdaemon's open files visible).  Exit status 77 (skipped)
# where systemd-analyze is missing.
# usage: unit_security_test.sh UNIT-FILE
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
    printf 'unit_security: Skipped\nsystemd-analyze is missing (Debian package systemd; scripts/deps.sh installs it)\n'
    exit 77
fi
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}
out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1)
rc=$?
[ $rc -eq 0 ] || bad "systemd-analyze security exited with status $rc: $out"
score=$(printf '%s\n' "$out" | sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
if [ -z "$score" ]; then
    bad "no overall exposure level in: $out"
elif ! awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }'; then
    printf '%s\n' "$out" | grep '✗'
    bad "exposure $score, at most 3.0 wanted"
fi

# Hardening that would break the service: none of it, and /dev/kmsg stays.
for opt in ProtectKernelLogs=yes PrivateDevices=yes PrivateUsers=yes; do
    grep -qx "$opt" "$unit" && bad "$opt takes away what errmon reads"
done
grep -qx 'DeviceAllow=/dev/kmsg r' "$unit" || bad "/dev/kmsg is not allowed for reading"
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
for cap in CAP_SYSLOG CAP_DAC_READ_SEARCH; do
    case " $caps " in *" $cap "*) ;; *) bad "the capability bounding set lacks $cap: $caps" ;; esac
done
if grep -qx 'ProtectProc=invisible' "$unit"; then
    case " $caps " in *" CAP_SYS_PTRACE "*) ;; *) bad "ProtectProc=invisible without CAP_SYS_PTRACE hides rasdaemon" ;; esac
fi
[ $fail -eq 0 ] && echo "unit: exposure $score"
exit $fail
