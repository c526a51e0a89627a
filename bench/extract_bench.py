"""Reading an entry's data: time and peak memory of extracting and testing.

  extract_bench.py BUILD_DIR WORK_DIR

An archive with one deflated entry of 1 GiB (a 1 MiB block of random
letters of a 16-letter alphabet over and over, which deflate halves): tessaloom-zip extract to /dev/null
and tessaloom-zip test, beside unzip -p and unzip -t on the same archive.
Then a zip bomb, 2,000,000,000 zero bytes in an archive of 1.9 MB, extracted
to /dev/null. The peak is the command's resident high-water mark (getrusage
of the child, by build/bench/launch_bench). Printed, not asserted: the aims
below the tables say whether the figures stay under 16 MB.
"""

import os
import shutil
import struct
import sys
import zlib

import benchlib
from benchlib import Tool, aim

GIB = 1 << 30
BOMB = 2_000_000_000


def write_entry(path, name, size, block, level):
    """One deflated entry of `size` bytes made of `block` repeated, streamed to disk."""
    name = name.encode()
    local_at = 0
    with open(path, "wb") as out:
        out.write(b"\0" * (30 + len(name)))  # the local header, written once the sizes are known
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        crc, left, packed = 0, size, 0
        while left:
            piece = block[:min(left, len(block))]
            crc = zlib.crc32(piece, crc)
            data = c.compress(piece)
            out.write(data)
            packed += len(data)
            left -= len(piece)
        data = c.flush()
        out.write(data)
        packed += len(data)
        head = struct.pack("<HHHHIIIHH", 0, 8, 0, 0x21, crc, packed, size, len(name), 0)
        central = struct.pack("<IHH", 0x02014B50, 20, 20) + head + struct.pack("<HHHII", 0, 0, 0, 0, local_at) + name
        directory_at = 30 + len(name) + packed
        out.write(central)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), directory_at, 0))
        out.seek(0)
        out.write(struct.pack("<IH", 0x04034B50, 20) + head + name)


def run(build, work):
    tz = os.path.join(build, "tessaloom-zip")
    big = os.path.join(work, "one-gib.zip")
    letters = bytes(b"abcdefghijklmnop"[b & 15] for b in benchlib.random_bytes(1 << 20, 5))
    write_entry(big, "big.bin", GIB, letters, 1)
    devnull = "/dev/null"
    tools = [Tool("tessaloom-zip extract", [tz, "extract", "--to", devnull, big, "big.bin"]),
             Tool("tessaloom-zip test", [tz, "test", big])]
    if shutil.which("unzip"):
        tools += [Tool("unzip -p", ["unzip", "-p", big, "big.bin"], stdout=devnull),
                  Tool("unzip -t", ["unzip", "-tq", big])]
    benchlib.measure(tools, work)
    benchlib.print_table("One deflated entry of 1 GiB, to /dev/null and tested", tools, tools[0])
    for t in tools[:2]:
        aim("%s of a 1 GiB entry: peak memory below 16 MB" % t.label.split()[1], t.peak_mb < 16,
            "%.1f MB" % t.peak_mb)
    os.unlink(big)

    bomb = os.path.join(work, "bomb.zip")
    write_entry(bomb, "zeros", BOMB, bytes(1 << 22), 9)
    rows = [Tool("tessaloom-zip extract", [tz, "extract", "--to", devnull, bomb, "zeros"])]
    if shutil.which("unzip"):
        rows.append(Tool("unzip -p", ["unzip", "-p", bomb, "zeros"], stdout=devnull))
    benchlib.measure(rows, work)
    benchlib.print_table("A zip bomb: 2,000,000,000 zero bytes in %.1f MB, to /dev/null" %
                         (os.path.getsize(bomb) / 1e6), rows, rows[0])
    aim("extract of the zip bomb: peak memory below 16 MB", rows[0].peak_mb < 16, "%.1f MB" % rows[0].peak_mb)
    os.unlink(bomb)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    try:
        run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    except benchlib.Failure as e:
        sys.exit(str(e))
    benchlib.print_aims()
