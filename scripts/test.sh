#!/usr/bin/env bash
# Builds and runs every test: once in a plain build (build/), once with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/); both replay
# the fuzz corpora (fuzz_replay_test). Then every fuzz target runs a fixed
# number of inputs from a fixed seed (TL_FUZZ_RUNS), so the same tree passes
# or fails the same way on every machine; scripts/fuzz.sh SECONDS fuzzes
# open-ended. Last, the Windows build: cross-built and its tests run under Wine
# (scripts/windows.sh test, build-windows/), and both packages made and
# checked (scripts/package.sh: the Debian package's installed layout by
# tests/scripts/install_test.sh, the win64 archive's DLLs and contents).
# TL_SKIP_WINDOWS=1 leaves this last part out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
plain=$(cd build && ctest -N | sed -n 's/^Total Tests: //p')

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTL_SANITIZE=ON -DTL_BUILD_BENCH=OFF -DTL_WERROR=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
asan=$(cd build-asan && ctest -N | sed -n 's/^Total Tests: //p')

runs=${TL_FUZZ_RUNS:-3000}
TL_FUZZ_RUNS=$runs scripts/fuzz.sh 0
windows=""
if [[ "${TL_SKIP_WINDOWS:-0}" != 1 ]]; then
  # The Windows end-to-end test runs the Linux program on the same disc too and
  # wants the same console and log lines of both.
  TL_LINUX_TESSALOOM="$PWD/build/tessaloom" TL_WINDOWS_JOBS="$jobs" TL_WINDOWS_TEST_JOBS="$jobs" \
    scripts/windows.sh test
  wintests=$(cd build-windows && ctest -N | sed -n 's/^Total Tests: //p')
  scripts/package.sh
  windows=", $wintests tests (Windows build under Wine), the .deb and win64 packages"
fi
echo "test.sh: passed: $plain tests (plain build), $asan tests (sanitizer build), fuzz targets $runs inputs each$windows"
