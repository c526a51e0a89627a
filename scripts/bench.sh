#!/usr/bin/env bash
# Builds a Release build in build-bench/ and runs the benchmarks, one table
# per benchmark, then the aims reached or missed:
#   edit    removing, appending and replacing members of a 1 GiB archive in
#           place (tessaloom-zip, durable by default, and with --no-sync)
#           against zip (alone and followed by sync), Python's zipfile, and
#           dd moving the same bytes (alone and with conv=fsync); then the
#           scaling tables: remove, add, touch, list and test on archives of
#           1,000, 65,000 and 300,000 entries and of 6 GiB against zip, 7zz
#           and unzip, and add -r of 20,000 small files against zip -qr;
#   dump    tessaloom d: over a demo disc of 2,000 sparse 1 GiB streams
#           against a shell pipeline and against reading the heads alone,
#           then the bytes it reads from the device per head with a cold
#           cache on a loop-mounted ext4 image (needs root and a loop
#           device; says so when it cannot);
#   search  the hex search against memmem (build/bench/search_bench);
#   descriptor  finding entries' data descriptors;
#   extract extracting and testing a 1 GiB entry, and a zip bomb of
#           2,000,000,000 zeros, against unzip -p and unzip -t (peak memory);
#   read    test and extract -d of a 1 GiB entry, test of 10,000 and 65,000
#           small entries (with their read calls) and extract -d of 10,000
#           small files against unzip, 7zz and bsdtar, and the floors
#           (igzip -dc, cp of the output, a tree copy).
#
#   scripts/bench.sh [edit] [dump] [search] [descriptor] [extract] [read]
#
# Every figure is the median of TL_BENCH_RUNS runs (default and minimum 5),
# with the peak memory of the process beside it. Times are printed, never
# checked: run it on a quiet machine. The files (about 7 GB at the peak: zip
# rewriting the 6 GiB archive of the scaling table writes all of it) go to
# a temporary folder inside the build folder (TL_BENCH_BUILD, default
# build-bench), so on the disk of the build, and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${TL_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF -DTL_BUILD_BENCH=ON >/dev/null
if ! cmake --build "$build" -j "${TL_JOBS:-$(nproc)}" >"$build/bench-build.log" 2>&1; then
  tail -40 "$build/bench-build.log" >&2
  exit 1
fi

need_kb=$((5 * 1024 * 1024))
free_kb=$(df -Pk "$build" | awk 'NR == 2 { print $4 }')
if ((free_kb < need_kb)); then
  echo "bench: $((free_kb / 1024)) MB free beside $build, the benchmarks need about $((need_kb / 1024)) MB" >&2
  exit 1
fi

work=$(mktemp -d "$build/bench-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 bench/bench.py "$build" "$work" "$@"
