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
$SUDO ldconfig
conf=/usr/local/lib/conf
# Memory ECC counters come from EDAC; without EDAC memory controllers the
# snapshot functions do not serve this machine, so watch the console alone.
type=gen
ls -d /sys/devices/system/edac/mc/mc[0-9]* >/dev/null 2>&1 && type=all
args=(--type "$type" --keyword "hardware error" --keyword "machine check")
for f in "$conf"/*.conf; do
  [ -e "$f" ] && args+=(--conf "$f")
done
echo "errmon: watching the kernel log (Ctrl-C to stop)"
exec /usr/local/bin/errmon "${args[@]}"
