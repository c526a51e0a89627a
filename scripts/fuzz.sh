#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs every target for
# SECONDS (default 60), then prints each target's executions and findings.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   TL_FUZZ_RUNS=N scripts/fuzz.sh 0 [TARGET...]
#
# Each target starts from its stored corpus (fuzz/corpus/<target>/, read
# only) plus what earlier runs found interesting (build-fuzz/fuzz-work/).
# With TL_FUZZ_RUNS set the run is reproducible instead: a fixed seed, N
# executions per target, and only the stored corpus to start from, so the
# same tree always runs the same inputs (this is the step of scripts/test.sh;
# open-ended fuzzing is the timed form).
# A finding (crash, broken invariant, leak, timeout) is written to
# build-fuzz/findings/<target>/ and makes the script exit 1; once it is
# understood, copy it into fuzz/corpus/<target>/regress-<what> so that the
# replay test keeps it. TL_FUZZ_JOBS targets run side by side (default: a
# quarter of the cores, at most 4).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(utf8 keys loglevel ini drives hex zip_readers zip_inflate zip_engine zip_remove zip_add zip_recover zip_wide zip_meta zip_names)

TL_DEPS_EXTRA="clang libclang-rt-14-dev ${TL_DEPS_EXTRA:-}" scripts/deps.sh
build=${TL_FUZZ_BUILD:-build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags+=" -fsanitize-coverage-ignorelist=$PWD/fuzz/coverage-ignore.txt"
mkdir -p "$build"
echo "fuzz: building ${#targets[@]} targets in $build (log: $build/build.log)"
if ! { cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DTL_BUILD_FUZZ=ON -DTESSALOOM_TESTS=OFF -DTL_BUILD_BENCH=OFF &&
  cmake --build "$build" -j "$(nproc)" $(printf -- '--target fuzz_%s ' "${targets[@]}"); } >"$build/build.log" 2>&1; then
  tail -40 "$build/build.log"
  echo "the fuzz build failed (log: $build/build.log)"
  exit 1
fi

jobs=${TL_FUZZ_JOBS:-$(($(nproc) / 4))}
((jobs >= 1)) || jobs=1
((jobs <= 4)) || jobs=4

run_one() {
  local t=$1
  local work="$build/fuzz-work/$t" found="$build/findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$found" "$build/fuzz-logs"
  local limit=(-max_total_time="$seconds")
  if [[ -n ${TL_FUZZ_RUNS:-} ]]; then
    limit=(-runs="$TL_FUZZ_RUNS" -seed=1)
    rm -rf "$work"
    mkdir -p "$work"
  fi
  local dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  [[ $t == zip_* && -f fuzz/zip.dict ]] && dict=(-dict=fuzz/zip.dict)
  local before
  before=$(find "$found" -type f | wc -l)
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$t" "${limit[@]}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$found/" "${dict[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  set -e
  local execs after
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(find "$found" -type f | wc -l)
  local findings=$((after - before))
  ((rc == 0 || findings > 0)) || findings=1  # died without leaving an input
  printf '%-12s executions %12s  findings %d  (log %s)\n' "$t" "${execs:-?}" "$findings" "$log"
}

# Each target's line is printed as it ends, and kept for the summary.
summary="$build/fuzz-summary.txt"
: >"$summary"
running=0
for t in "${targets[@]}"; do
  { run_one "$t" | tee -a "$summary"; } &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

total=0
failed=0
all_findings=0
while read -r t _ execs _ findings _; do
  [[ $execs =~ ^[0-9]+$ ]] && total=$((total + execs))
  [[ $findings =~ ^[0-9]+$ ]] || findings=1
  all_findings=$((all_findings + findings))
  ((findings == 0)) || failed=1
done <"$summary"
ran=$(wc -l <"$summary")
((ran == ${#targets[@]})) || failed=1
if ((failed)); then
  echo "fuzz: FAILED: $ran of ${#targets[@]} targets ran, $total executions, $all_findings findings (see $build/findings/ and $build/fuzz-logs/)"
  exit 1
fi
echo "fuzz: passed: ${#targets[@]} targets, $total executions, no findings"
