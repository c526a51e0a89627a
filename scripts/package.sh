#!/usr/bin/env bash
# Builds a Release build in build-package/ (without tests) with the installed
# layout (TL_INSTALLED_LAYOUT: tessaloom-zip logs into ~/.local/state/tessaloom/,
# tessaloom writes its archive and log into the current folder, nothing lands
# beside the executables), checks what its installation holds and where its
# tools write (tests/scripts/install_test.sh), and packs it as a Debian
# package: build-package/tessaloom_<version>_<arch>.deb. Install it as root with
#   apt-get install ./build-package/tessaloom_*.deb
# (as another user: sudo apt-get install ./build-package/tessaloom_*.deb).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TL_PACKAGE_BUILD:-build-package}
scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF -DTL_BUILD_BENCH=OFF \
  -DTL_INSTALLED_LAYOUT=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
tests/scripts/install_test.sh "$build"
(cd "$build" && cpack -G DEB)
ls -l "$build"/*.deb
