#!/usr/bin/env bash
# Builds the Debian package viradode_<version>-1_<arch>.deb in build-deb/:
# the library, the tools, the configuration files, the catalog, the manual
# pages and the service, under /usr (libraries in /usr/lib).
#   sudo dpkg -i build-deb/viradode_*.deb     sudo dpkg -r viradode
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_INSTALL_LIBDIR=lib -DVIRADODE_TESTS=OFF -DVIRADODE_BENCH=OFF >/dev/null
cmake --build build-deb -j "$jobs"
(cd build-deb && cpack -G DEB)
ls build-deb/viradode_*.deb
