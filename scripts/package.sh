#!/usr/bin/env bash
# Builds a Release build in build-package/ (without tests) and packs it as a
# Debian package: build-package/tessaloom_<version>_<arch>.deb. Install it with
#   sudo apt install ./build-package/tessaloom_*.deb    (or dpkg -i)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TL_PACKAGE_BUILD:-build-package}
scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF -DTL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB)
ls -l "$build"/*.deb
