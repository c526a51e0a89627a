"""Runs the benchmarks and prints one table per benchmark, then the aims.

  bench.py BUILD_DIR WORK_DIR [edit] [dump] [search] [descriptor] [extract] [read]

Without a name every benchmark runs. WORK_DIR must be on the disk whose speed
is to be measured; the benchmarks leave it empty.
"""

import os
import subprocess
import sys

import benchlib
import descriptor_bench
import dump_bench
import edit_bench
import extract_bench
import read_bench


def search(build, work):
    print()
    print("== Search: CMHEX_FindHexInFileHdl against memmem over the same windows (build/bench/search_bench)")
    sys.stdout.flush()
    env = dict(os.environ, TMPDIR=work)
    result = subprocess.run([os.path.join(build, "bench", "search_bench")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    for line in result.stdout.splitlines():
        print("   " + line)
    if result.returncode != 0:
        raise benchlib.Failure("search_bench: exit code %d" % result.returncode)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    benchlib.LAUNCHER = os.path.join(build, "bench", "launch_bench")
    chosen = sys.argv[3:] or ["edit", "dump", "search", "descriptor", "extract", "read"]
    steps = {"edit": edit_bench.run, "dump": dump_bench.run, "search": search, "descriptor": descriptor_bench.run,
             "extract": extract_bench.run, "read": read_bench.run}
    unknown = [c for c in chosen if c not in steps]
    if unknown:
        sys.exit("unknown benchmark: " + ", ".join(unknown))
    print("median of %d runs per figure (TL_BENCH_RUNS); build %s; work folder %s" % (benchlib.RUNS, build, work))
    failed = False
    for name in chosen:
        try:
            steps[name](build, work)
        except benchlib.Failure as e:
            print("   %s benchmark failed: %s" % (name, e))
            failed = True
    benchlib.print_aims()
    for scratch in ("stderr.txt", "launch.txt", "console.txt", "enter.txt", "reader.txt"):
        if os.path.exists(os.path.join(work, scratch)):
            os.unlink(os.path.join(work, scratch))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
