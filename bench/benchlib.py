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

    def __init__(self, label, argv, prepare=None, check=None, cwd=None, stdin=None, stdout=None, runs=None):
        self.label = label
        self.argv = argv
        self.prepare = prepare
        self.check = check
        self.cwd = cwd
        self.stdin = stdin  # path of a file fed as standard input
        self.stdout = stdout  # path that receives standard output
        self.runs = runs  # fewer runs than RUNS for a slow peer
        self.times = []
        self.peaks_kb = []
        self.failed = None  # why the command failed, for measure(..., tolerate=True)

    @property
    def ok(self):
        return self.failed is None and bool(self.times)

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


def measure(tools, work, warmup=False, tolerate=False):
    """Runs every tool RUNS times (or its own fewer runs), in rounds (each
    round runs each tool once). The first timed run of a tool is followed by
    its check. With tolerate, a command that fails or gives a wrong result is
    marked failed (tool.failed) and not run again, and the others go on;
    without it the failure ends the benchmark."""
    if warmup:
        for tool in tools:
            if tool.prepare:
                tool.prepare()
            run_once(tool, work)
    for round_no in range(RUNS):
        for tool in tools:
            if tool.failed is not None or round_no >= (tool.runs or RUNS):
                continue
            if tool.prepare:
                tool.prepare()
            try:
                seconds, peak = run_once(tool, work)
                if round_no == 0 and tool.check:
                    problem = tool.check()
                    if problem:
                        raise Failure("%s: wrong result: %s" % (tool.label, problem))
            except Failure as e:
                if not tolerate:
                    raise
                tool.failed = str(e)
                continue
            tool.times.append(seconds)
            tool.peaks_kb.append(peak)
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
    print("   median of %d runs (a row marked with its own count ran fewer, being slow); ratio = this row's median / %s"
          % (RUNS, reference.label))
    width = max(len(t.label) for t in tools) + 2
    print("   %-*s %11s %11s %11s %9s %9s" % (width, "", "median", "fastest", "slowest", "peak MB", "ratio"))
    for t in tools:
        if not t.ok:
            print("   %-*s FAILED: %s" % (width, t.label, one_line(t.failed)))
            continue
        runs = " (%d run%s)" % (len(t.times), "" if len(t.times) == 1 else "s") if len(t.times) < RUNS else ""
        ratio = "%9.2f" % (t.median / reference.median) if reference.ok else "%9s" % "-"
        print(
            "   %-*s %11s %11s %11s %9.1f %s%s"
            % (width, t.label, fmt_time(t.median), fmt_time(min(t.times)), fmt_time(max(t.times)), t.peak_mb,
               ratio, runs)
        )
    sys.stdout.flush()


def one_line(text, limit=160):
    text = " ".join((text or "").split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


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
