#!/usr/bin/env bash
# Builds and runs every test: once in a plain build (build/), once with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/); both replay
# the fuzz corpora (fuzz_replay_test). Then every fuzz target runs a fixed
# number of inputs from a fixed seed (TL_FUZZ_RUNS), so the same tree passes
# or fails the same way on every machine; scripts/fuzz.sh SECONDS fuzzes
# open-ended.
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
echo "test.sh: passed: $plain tests (plain build), $asan tests (sanitizer build), fuzz targets $runs inputs each"
