"""Timing of whole programs for the benchmarks: wall time and peak memory of
a child process, rounds that interleave the tools so that drift of the
machine falls on all of them alike, medians, and the tables.

A figure is the median of the runs; a ratio is always taken between two
medians of the same invocation. The peak memory is the child's maximum
resident set as the kernel reports it to wait4 (for a shell pipeline: the
largest process of it). Set-up and checks run outside the timed part.
"""

import os
import statistics
import subprocess
import sys

LAUNCHER = None  # build/bench/launch_bench, set by the caller
RUNS = max(5, int(os.environ.get("TL_BENCH_RUNS", "5")))


class Failure(Exception):
    pass


class Tool:
    """One row of a table: a command, what it needs before each run, and a
    check of its result after the first timed run."""

    def __init__(self, label, argv, prepare=None, check=None, cwd=None, stdin=None, stdout=None):
        self.label = label
        self.argv = argv
        self.prepare = prepare
        self.check = check
        self.cwd = cwd
        self.stdin = stdin  # path of a file fed as standard input
        self.stdout = stdout  # path that receives standard output
        self.times = []
        self.peaks_kb = []

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def peak_mb(self):
        return max(self.peaks_kb) / 1024.0


def run_once(tool, work):
    """Runs the tool's command once; returns (seconds, peak resident KB).

    build/bench/launch_bench starts the command and times it from its fork
    to its wait: none of this script's own start-up of a child is in the
    figure, and the peak is the command's own (a child forked by this Python
    process would inherit Python's high-water mark)."""
    stderr_path = os.path.join(work, "stderr.txt")
    report_path = os.path.join(work, "launch.txt")
    stdin = open(tool.stdin, "rb") if tool.stdin else subprocess.DEVNULL
    stdout = open(tool.stdout, "wb") if tool.stdout else subprocess.DEVNULL
    stderr = open(stderr_path, "wb")
    try:
        code = subprocess.call([LAUNCHER, report_path] + tool.argv, stdin=stdin, stdout=stdout, stderr=stderr,
                               cwd=tool.cwd)
    finally:
        for f in (stdin, stdout, stderr):
            if f is not subprocess.DEVNULL:
                f.close()
    if code != 0:
        with open(stderr_path, "rb") as f:
            err = f.read().decode("utf-8", "replace").strip()
        raise Failure("%s: exit code %d: %s" % (tool.label, code, err[-2000:]))
    with open(report_path) as f:
        seconds, peak, _ = f.read().split()
    return float(seconds), int(peak)


def measure(tools, work, warmup=False):
    """Runs every tool RUNS times, in rounds (each round runs each tool once).
    The first timed run of a tool is followed by its check."""
    if warmup:
        for tool in tools:
            if tool.prepare:
                tool.prepare()
            run_once(tool, work)
    for round_no in range(RUNS):
        for tool in tools:
            if tool.prepare:
                tool.prepare()
            seconds, peak = run_once(tool, work)
            tool.times.append(seconds)
            tool.peaks_kb.append(peak)
            if round_no == 0 and tool.check:
                problem = tool.check()
                if problem:
                    raise Failure("%s: wrong result: %s" % (tool.label, problem))
    return tools


def fmt_time(seconds):
    if seconds < 1.0:
        return "%8.1f ms" % (seconds * 1e3)
    return "%8.3f s " % seconds


def print_table(title, tools, reference):
    """One table: median, fastest and slowest run, peak memory, and each
    tool's median over the reference tool's median."""
    print()
    print("== %s" % title)
    print("   median of %d runs; ratio = this row's median / %s" % (RUNS, reference.label))
    width = max(len(t.label) for t in tools) + 2
    print("   %-*s %11s %11s %11s %9s %9s" % (width, "", "median", "fastest", "slowest", "peak MB", "ratio"))
    for t in tools:
        print(
            "   %-*s %11s %11s %11s %9.1f %9.2f"
            % (width, t.label, fmt_time(t.median), fmt_time(min(t.times)), fmt_time(max(t.times)), t.peak_mb,
               t.median / reference.median)
        )
    sys.stdout.flush()


AIMS = []


def aim(text, reached, measured):
    """Records an aim and prints it under the table it belongs to."""
    AIMS.append((text, reached, measured))
    print("   aim %-62s %-7s (%s)" % (text, "reached" if reached else "MISSED", measured))
    sys.stdout.flush()


def note(text):
    print("   note " + text)
    sys.stdout.flush()


def print_aims():
    print()
    print("== Aims")
    for text, reached, measured in AIMS:
        print("   %-66s %-7s (%s)" % (text, "reached" if reached else "MISSED", measured))


def copy_fresh(source, target):
    """A fresh copy of the archive, written to the disk before the run so that
    the run does not pay for the copy's write-back. The sync after the fsync
    lets the file system settle as it has for an archive that has lain on the
    disk a while: right after the fsync alone, ext4 took 5 ms more to free the
    blocks of a truncation, a cost that only the in-place tool pays."""
    if os.path.exists(target):
        os.unlink(target)
    subprocess.run(["cp", "--reflink=never", source, target], check=True)
    fd = os.open(target, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()


def random_bytes(size, seed):
    """Incompressible bytes, reproducible from the seed."""
    import random

    return random.Random(seed).randbytes(size)
