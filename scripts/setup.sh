#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine and watches this machine's
# kernel log for hardware errors with errmon (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build build -j "$jobs"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO cmake --install build >/dev/null
# ldconfig lives in /sbin, which a user's PATH may lack
ldconfig=$(PATH="$PATH:/usr/sbin:/sbin" command -v ldconfig) || { echo "setup: ldconfig not found" >&2; exit 1; }
$SUDO "$ldconfig"
prefix=/usr/local
# Every console line against the keys (a console-key monitor); where EDAC
# memory controllers exist, a second errmon follows the ECC counters.
args=(--type gen --keyword "hardware error" --keyword "machine check")
for f in "$prefix"/lib/conf/*.conf; do
  [ -e "$f" ] && args+=(--conf "$f")
done
echo "errmon: watching the kernel log (Ctrl-C to stop)"
if ls -d /sys/devices/system/edac/mc/mc[0-9]* >/dev/null 2>&1; then
  "$prefix/bin/errmon" --type ecc &
  trap 'kill $! 2>/dev/null' EXIT
  "$prefix/bin/errmon" "${args[@]}"
else
  exec "$prefix/bin/errmon" "${args[@]}"
fi
