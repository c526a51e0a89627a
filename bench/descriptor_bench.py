"""Finding an entry's data descriptor, the one thing the directory does not say.

  descriptor_bench.py BUILD_DIR WORK_DIR

`tessaloom-zip check ARCHIVE ENTRY` verifies one entry, which for an entry
with bit 3 means searching forward from its data for the record that ends
it. Archives of stored members, each followed by a descriptor, about 200 MB:
  signed descriptors, the first member checked (its own signature ends it);
  unsigned descriptors, the first member checked (the signed kind is looked
  for up to the directory, then the next local header ends it);
  unsigned descriptors before one signed member at the end, the first member
  checked (the later signature is tried and passed over);
  one member of 100 MB made of 50 4B 07 08 over and over, unsigned: every
  one of its 26 million signatures is a candidate that fails.
Python's zipfile reading the member's whole content is beside each row: it
takes the sizes from the directory and searches for nothing.
"""

import os
import struct
import sys
import zlib

import benchlib
from benchlib import Tool, aim

MEMBER = 50 << 20


def build_zip(path, members, signed, signed_last=False):
    """Stored members with bit 3 and a descriptor behind each; local sizes 0."""
    directory = bytearray()
    with open(path, "wb") as out:
        offset = 0
        for i, (name, data) in enumerate(members):
            crc = zlib.crc32(data)
            sign = signed or (signed_last and i == len(members) - 1)
            local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 0, 0, 0x5539, 0, 0, 0, len(name), 0) + name
            tail = (struct.pack("<I", 0x08074B50) if sign else b"") + struct.pack("<III", crc, len(data), len(data))
            out.write(local)
            out.write(data)
            out.write(tail)
            directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x31E, 20, 8, 0, 0, 0x5539, crc, len(data),
                                     len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name
            offset += len(local) + len(data) + len(tail)
        out.write(directory)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), offset, 0))


def run(build, work):
    tz = os.path.join(build, "tessaloom-zip")
    py = sys.executable
    block = benchlib.random_bytes(MEMBER, 11)
    four = [(b"m%d.bin" % i, bytes([i]) + block[1:]) for i in range(4)]
    cases = []
    for label, members, signed, signed_last in (
            ("signed descriptors, 4 x 50 MiB", four, True, False),
            ("unsigned descriptors, 4 x 50 MiB", four, False, False),
            ("unsigned, then one signed member at the end", four + [(b"last.bin", b"last")], False, True),
            ("100 MiB of 50 4B 07 08, unsigned", [(b"m0.bin", b"PK\x07\x08" * (25 << 20)), (b"next", b"n")], False,
             False)):
        archive = os.path.join(work, "descriptors-%d.zip" % len(cases))
        build_zip(archive, members, signed, signed_last)
        check = [Tool("tessaloom-zip check", [tz, "check", archive, "m0.bin"]),
                 Tool("python zipfile read", [py, "-c", "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).read('m0.bin')",
                                              archive])]
        benchlib.measure(check, work, warmup=True)
        benchlib.print_table("Checking the first member: %s" % label, check, check[1])
        cases.append((label, check[0]))
        os.unlink(archive)
    worst = max(t.median for _, t in cases)
    aim("descriptor search: every case below 1 s", worst < 1.0,
        ", ".join("%s %.0f ms" % (label.split(",")[0], t.median * 1e3) for label, t in cases))
    peak = max(t.peak_mb for _, t in cases)
    aim("descriptor search: peak memory below 20 MB", peak < 20, "%.1f MB" % peak)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    try:
        run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    except benchlib.Failure as e:
        sys.exit(str(e))
    benchlib.print_aims()
