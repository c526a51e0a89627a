"""Reading archives at the machine's speed: test and extract against the peers.

  read_bench.py BUILD_DIR WORK_DIR

Five tables, each tessaloom-zip beside unzip, 7zz and bsdtar (where they are
installed) and a floor that no reader can beat:
  - test of one deflated entry of 1 GiB (a 1 MiB block of random letters of a
    16-letter alphabet over and over, which deflate halves); floor: igzip -dc
    of the same deflate stream in a gzip wrapper (inflate and CRC-32 alone);
  - extract -d of it into an empty folder; floor: cp of the extracted file;
  - test of 10,000 and of 65,000 small deflated entries, with the number of
    read calls each makes (strace -c -e trace=pread64,read);
  - extract -d of 10,000 small files; floor: a copy of the extracted tree.
Medians of TL_BENCH_RUNS runs (at least 5) in interleaved rounds, the peak
resident memory of each command beside them (as /usr/bin/time -f %M gives
it: the child's maximum resident set from wait4, by build/bench/launch_bench).
The files go to WORK_DIR and are removed at the end. Printed, not asserted;
the aims below the tables say which were reached.
"""

import os
import shutil
import struct
import subprocess
import sys

import benchlib
import extract_bench
import scale_fixtures
from benchlib import Tool, aim, note

GIB = 1 << 30


def fresh_folder(path):
    def prepare():
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    return prepare


def gzip_of_entry(archive, gz):
    """The entry's deflate stream of extract_bench.write_entry in a gzip
    wrapper: the same bytes to inflate and the same CRC-32 to check."""
    with open(archive, "rb") as f:
        head = f.read(30)
        crc, packed, size, name_len, extra_len = struct.unpack("<IIIHH", head[14:30])
        f.seek(30 + name_len + extra_len)
        with open(gz, "wb") as out:
            out.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
            left = packed
            while left:
                block = f.read(min(left, 8 << 20))
                out.write(block)
                left -= len(block)
            out.write(struct.pack("<II", crc, size & 0xFFFFFFFF))


def reads_of(argv, work, cwd=None):
    """The read calls (pread64 and read) a command makes, from strace -c."""
    if not shutil.which("strace"):
        return None
    log = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", log, "-e", "trace=pread64,read"] + argv, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = 0
    with open(log) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in ("pread64", "read"):
                total += int(fields[3])
    os.unlink(log)
    return total


def peers_test(archive):
    rows = []
    if shutil.which("unzip"):
        rows.append(Tool("unzip -t", ["unzip", "-tq", archive]))
    if shutil.which("7zz"):
        rows.append(Tool("7zz t", ["7zz", "t", archive]))
    return rows


def peers_extract(archive, work, tag):
    rows = []
    if shutil.which("unzip"):
        out = os.path.join(work, tag + "-unzip")
        rows.append(Tool("unzip -d", ["unzip", "-q", "-o", archive, "-d", out], prepare=fresh_folder(out)))
    if shutil.which("7zz"):
        out = os.path.join(work, tag + "-7zz")
        rows.append(Tool("7zz x", ["7zz", "x", "-y", "-o" + out, archive], prepare=fresh_folder(out)))
    if shutil.which("bsdtar"):
        out = os.path.join(work, tag + "-bsdtar")
        rows.append(Tool("bsdtar -x", ["bsdtar", "-xf", archive, "-C", out], prepare=fresh_folder(out)))
    return rows


def by_label(rows, label):
    for r in rows:
        if r.label == label and r.ok:
            return r
    return None


def run(build, work):
    tz = os.path.join(build, "tessaloom-zip")

    # ---------------------------------------------------------------- 1 GiB
    big = os.path.join(work, "one-gib.zip")
    letters = bytes(b"abcdefghijklmnop"[b & 15] for b in benchlib.random_bytes(1 << 20, 5))
    extract_bench.write_entry(big, "big.bin", GIB, letters, 1)
    test_rows = [Tool("tessaloom-zip test", [tz, "test", big])] + peers_test(big)
    if shutil.which("igzip"):
        gz = os.path.join(work, "one-gib.gz")
        gzip_of_entry(big, gz)
        test_rows.append(Tool("floor: igzip -dc", ["igzip", "-dc", gz], stdout="/dev/null"))
    benchlib.measure(test_rows, work, warmup=True)
    benchlib.print_table("test, one 1 GiB deflated entry", test_rows, test_rows[0])

    out = os.path.join(work, "big-tz")
    extract_rows = [Tool("tessaloom-zip extract -d", [tz, "extract", "-d", out, big], prepare=fresh_folder(out))]
    extract_rows += peers_extract(big, work, "big")
    copied = os.path.join(work, "big-copy.bin")
    extracted = os.path.join(out, "big.bin")

    def fresh_copy():
        if os.path.exists(copied):
            os.unlink(copied)
    extract_rows.append(Tool("floor: cp of the output", ["cp", "--reflink=never", extracted, copied],
                             prepare=fresh_copy))
    benchlib.measure(extract_rows, work, warmup=True)
    benchlib.print_table("extract -d, one 1 GiB deflated entry", extract_rows, extract_rows[0])

    tz_test, tz_extract = test_rows[0], extract_rows[0]
    unzip_t, bsdtar_x, cp_floor = by_label(test_rows, "unzip -t"), by_label(extract_rows, "bsdtar -x"), \
        by_label(extract_rows, "floor: cp of the output")
    if unzip_t and tz_test.ok:
        aim("test of 1 GiB at least 3x faster than unzip -t", unzip_t.median >= 3 * tz_test.median,
            "%.2fx" % (unzip_t.median / tz_test.median))
    if cp_floor and tz_test.ok and tz_extract.ok:
        bound = 1.2 * (tz_test.median + cp_floor.median)
        aim("extract -d of 1 GiB within 1.2x of test + cp", tz_extract.median <= bound,
            "%.2f s against %.2f s" % (tz_extract.median, bound))
    if bsdtar_x and tz_extract.ok:
        aim("extract -d of 1 GiB faster than bsdtar -x", tz_extract.median < bsdtar_x.median,
            "%.2f s against %.2f s" % (tz_extract.median, bsdtar_x.median))
    for t in (tz_test, tz_extract):
        if t.ok:
            aim("%s of 1 GiB: peak memory below 16 MB" % t.label.split()[1], t.peak_mb < 16, "%.1f MB" % t.peak_mb)
    for path in (big, copied, os.path.join(work, "one-gib.gz")):
        if os.path.exists(path):
            os.unlink(path)
    for tag in ("big-tz", "big-unzip", "big-7zz", "big-bsdtar"):
        shutil.rmtree(os.path.join(work, tag), ignore_errors=True)

    # ------------------------------------------------------- small entries
    for count in (10000, 65000):
        archive = os.path.join(work, "small-%d.zip" % count)
        scale_fixtures.many(archive, count)
        rows = [Tool("tessaloom-zip test", [tz, "test", archive])] + peers_test(archive)
        benchlib.measure(rows, work, warmup=True)
        benchlib.print_table("test, %s small entries" % format(count, ","), rows, rows[0])
        reads = []
        for r in rows:
            n = reads_of(r.argv, work)
            if n is not None:
                reads.append("%s %s" % (r.label, format(n, ",")))
        if reads:
            note("read calls (strace -c -e trace=pread64,read): " + "; ".join(reads))
        unzip_row = by_label(rows, "unzip -t")
        if count == 65000 and unzip_row and rows[0].ok:
            aim("test of 65,000 entries no slower than unzip -t", rows[0].median <= unzip_row.median,
                "%.3f s against %.3f s" % (rows[0].median, unzip_row.median))
        if rows[0].ok:
            aim("test of %s entries: peak memory below 16 MB" % format(count, ","), rows[0].peak_mb < 16,
                "%.1f MB" % rows[0].peak_mb)
        if count == 65000:
            os.unlink(archive)

    archive = os.path.join(work, "small-10000.zip")
    out = os.path.join(work, "small-tz")
    rows = [Tool("tessaloom-zip extract -d", [tz, "extract", "-d", out, archive], prepare=fresh_folder(out))]
    rows += peers_extract(archive, work, "small")
    tree_copy = os.path.join(work, "small-copy")
    rows.append(Tool("floor: tree copy (cp -r)", ["cp", "-r", out, tree_copy],
                     prepare=lambda: shutil.rmtree(tree_copy, ignore_errors=True)))
    benchlib.measure(rows, work, warmup=True)
    benchlib.print_table("extract -d, 10,000 small files", rows, rows[0])
    bsdtar_row = by_label(rows, "bsdtar -x")
    if bsdtar_row and rows[0].ok:
        aim("extract -d of 10,000 files no slower than bsdtar -x", rows[0].median <= bsdtar_row.median,
            "%.3f s against %.3f s" % (rows[0].median, bsdtar_row.median))
    if rows[0].ok:
        aim("extract -d of 10,000 files: peak memory below 16 MB", rows[0].peak_mb < 16, "%.1f MB" % rows[0].peak_mb)
    os.unlink(archive)
    for tag in ("small-tz", "small-unzip", "small-7zz", "small-bsdtar", "small-copy"):
        shutil.rmtree(os.path.join(work, tag), ignore_errors=True)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    try:
        run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    except benchlib.Failure as e:
        sys.exit(str(e))
    benchlib.print_aims()
