#!/usr/bin/env python3
"""tessaloom-zip on big archives, through every command, judged by readers
nobody here wrote.

Archives:
  many-70000     70,000 empty entries, written by Python's zipfile (ZIP64 by count)
  infozip-fz     three files packed by Info-ZIP's zip -fz (ZIP64 forced)
  big-2.9g       a stored member of 2.9 GiB of zeros and small members behind
                 it, without ZIP64 (offsets above 2^31 held unsigned)
  big-4.5g       ZIP64: a stored member of 4.5 GiB of zeros (its sizes in the
                 ZIP64 extra field) and small members behind it, above 4 GiB
  count-65535    65,535 empty entries without ZIP64: one add takes it to
                 65,536, which needs ZIP64 records; one remove takes it back
  under-4g       ends 16 KiB below 4 GiB without ZIP64: one add of 64 KiB
                 puts its directory above 4 GiB, which needs ZIP64 records

The big ones are sparse files: the zeros are a hole, written by no one, and
their CRC-32 is computed from the length alone. An edit reserves the whole
archive's blocks, which costs space but writes no data; so the big archives
are skipped, with a note, where the build folder's file system keeps no
holes, is a tmpfs or has less than 12 GiB free, or where the file size limit
is below 6 GiB.

Every archive is listed (the count right, the big member's sizes and CRC-32),
tested, checked and extracted (-d; of the big ones and the many-entry ones
only some entries), and edited
on a fresh copy: remove of the last, the first and a middle entry, add,
replace (from standard input), copy, touch (and on the big ones a touch of
the big member). After every edit: exit status 0, the same inode, no
journal or temporary file left, the end records telling the directory where it stands (with ZIP64 end record and
locator wherever a count, an offset or a size needs them, and wherever the
edit crossed 65,535 entries or 4 GiB), and every reader accepts the archive
and sees the entries expected. Readers: unzip -t, 7zz t, Python's zipfile,
ziptool (libzip, consistency checks on) and bsdtar reading the archive from
a pipe; one table, one function (reader_problems).

Reading gigabytes of zeros costs seconds per reader, and ten times more once
an edit has reserved the archive's blocks; so the big member is read by 7zz
and Python in the archive as made, and after an edit the readers read the
directory and the small members (Python also the big member's first and
last MiB). bsdtar sits out while a big member is held (see READERS).

A case that fails is told with the tool's exit status and last message, or
the reader's words. Argument: the build folder (holding tessaloom-zip);
further arguments name the archives to run alone (by default all)."""

import os
import random
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor

BUILD = os.path.abspath(sys.argv[1])
ONLY = sys.argv[2:]  # names of archives to run alone
TOOL = os.path.join(BUILD, "tessaloom-zip")
# Below the build folder, not the system's temporary folder: that may be a
# tmpfs, where a sparse file's reserved blocks would be memory.
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_big_test.", dir=BUILD)
os.chmod(WORK, stat.S_IRWXU)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
# The tool's temporary files go straight into PRIVATE, where the test looks
# for them: the runtime folder, which the tool takes when no TMPDIR is named.
ENV = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
ENV["XDG_RUNTIME_DIR"] = PRIVATE

GiB = 1 << 30
STORED, DEFLATED = 0, 8
DOS_TIME = (2021, 6, 15, 12, 30, 44)
TOUCH_DATE = "2020-02-02 20:20:20"
TOUCH_TIME = (2020, 2, 2, 20, 20, 20)
ADD_DATE = "2022-09-29 14:30:58"
ADDED = b"a small file that was added\n" * 3
REPLACEMENT = b"this replacement is longer than what it replaces\n" * 30
COPIED = b"copied from another archive\n" * 4

failed = []
started = time.monotonic()


def fail(label, detail=""):
    failed.append(label)
    print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""), flush=True)


def last_line(data):
    lines = [l.strip() for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1][:200] if lines else ""


# ----------------------------------------------------------------- CRC-32 of zeros
# zlib's crc32_combine in the shift-register form: the CRC of A then B from
# those of A and B and the length of B. The CRC of n zeros follows by
# doubling, so that no gigabyte is ever read to know it.

def gf2_times(matrix, vector):
    total, i = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[i]
        vector >>= 1
        i += 1
    return total


def gf2_square(matrix):
    return [gf2_times(matrix, row) for row in matrix]


def crc32_combine(crc1, crc2, length2):
    if length2 <= 0:
        return crc1
    odd = [0xEDB88320] + [1 << n for n in range(31)]  # one zero bit
    even = gf2_square(odd)
    odd = gf2_square(even)
    while True:
        even = gf2_square(odd)
        if length2 & 1:
            crc1 = gf2_times(even, crc1)
        length2 >>= 1
        if not length2:
            break
        odd = gf2_square(even)
        if length2 & 1:
            crc1 = gf2_times(odd, crc1)
        length2 >>= 1
        if not length2:
            break
    return crc1 ^ crc2


def crc_of_zeros(n):
    crc, run, run_crc = 0, 1, zlib.crc32(b"\0")
    while n:
        if n & 1:
            crc = crc32_combine(crc, run_crc, run)
        run_crc = crc32_combine(run_crc, run_crc, run)
        run <<= 1
        n >>= 1
    return crc


assert all(crc_of_zeros(n) == zlib.crc32(bytes(n)) for n in (0, 1, 2, 3, 1000, 65537))


# ----------------------------------------------------------------- archives made here

class Zeros:
    """A stored member's content: n zero bytes, a hole in the archive."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __eq__(self, other):
        return isinstance(other, Zeros) and other.n == self.n

    def __repr__(self):
        return f"Zeros({self.n})"


def dos_stamp(t):
    year, month, day, hour, minute, second = t
    return (hour << 11) | (minute << 5) | (second // 2), ((year - 1980) << 9) | (month << 5) | day


def member_records(name, data, method, offset):
    """The local header (without the data), the packed data (bytes or Zeros)
    and the central header of one member standing at `offset`."""
    name = name.encode()
    if isinstance(data, Zeros):
        crc, packed, method = crc_of_zeros(data.n), data, STORED
    else:
        crc = zlib.crc32(data)
        if method == DEFLATED:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        else:
            packed = data
    size, csize = len(data), len(packed)
    wide_sizes = size >= 0xFFFFFFFF or csize >= 0xFFFFFFFF
    wide_offset = offset >= 0xFFFFFFFF
    local_extra = struct.pack("<HHQQ", 1, 16, size, csize) if wide_sizes else b""
    central_fields = ([size, csize] if wide_sizes else []) + ([offset] if wide_offset else [])
    central_extra = struct.pack("<HH" + "Q" * len(central_fields), 1, 8 * len(central_fields),
                                *central_fields) if central_fields else b""
    version = 45 if central_fields else 20
    t, d = dos_stamp(DOS_TIME)
    s32, c32 = (0xFFFFFFFF, 0xFFFFFFFF) if wide_sizes else (size, csize)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, t, d, crc, c32, s32,
                        len(name), len(local_extra)) + name + local_extra
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, 0, method, t, d, crc, c32, s32,
                          len(name), len(central_extra), 0, 0, 0, 0,
                          0xFFFFFFFF if wide_offset else offset) + name + central_extra
    return local, packed, central


def write_archive(path, members, zip64):
    """Writes members [(name, data, method)] as an archive, zeros as holes;
    with zip64, the ZIP64 end record and locator behind the directory.
    Returns the archive's length."""
    with open(path, "wb") as f:
        centrals = []
        for name, data, method in members:
            local, packed, central = member_records(name, data, method, f.tell())
            f.write(local)
            if isinstance(packed, Zeros):
                f.seek(packed.n, os.SEEK_CUR)
            else:
                f.write(packed)
            centrals.append(central)
        cd_offset = f.tell()
        f.write(b"".join(centrals))
        cd_size = f.tell() - cd_offset
        count = len(members)
        if zip64:
            record_at = f.tell()
            f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset))
            f.write(struct.pack("<IIQI", 0x07064B50, 0, record_at, 1))
            count = min(count, 0xFFFF)
            cd_size, cd_offset = min(cd_size, 0xFFFFFFFF), min(cd_offset, 0xFFFFFFFF)
        assert count <= 0xFFFF and cd_offset <= 0xFFFFFFFF and cd_size <= 0xFFFFFFFF, "needs ZIP64"
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0))
        return f.tell()


def archive_length(members, zip64):
    total = 22 + (76 if zip64 else 0)
    offset = 0
    for name, data, method in members:
        local, packed, central = member_records(name, data, method, offset)
        offset += len(local) + len(packed)
        total += len(local) + len(packed) + len(central)
    return total


def small_members():
    return [("a.txt", b"alpha line\n" * 40, DEFLATED),
            ("b.bin", bytes(range(256)) * 3, STORED),
            ("c.txt", b"gamma\n" * 9, DEFLATED)]


def big_members(zero_bytes):
    return [("zeros.bin", Zeros(zero_bytes), STORED)] + small_members()


def sized_members(total):
    """Big members whose archive (without ZIP64) is `total` bytes long."""
    return big_members(total - archive_length(big_members(0), False))


# ----------------------------------------------------------------- fixtures
# A fixture: how to make the archive (into a path), what it holds, which of
# its entries the edits take, and whether it is big (sparse, read lightly).

class Fixture:
    def __init__(self, name, make, names, contents, *, big=False, first=None, middle=None, last=None,
                 replace=None, touch=None, extract=None, read_big=True):
        self.name, self.make, self.names, self.contents, self.big = name, make, names, contents, big
        self.first = first or names[0]
        self.middle = middle or names[len(names) // 2]
        self.last = last or names[-1]
        self.replace = replace or self.middle
        self.touch = touch or self.last
        self.extract = extract  # the entries extract -d writes (None: all)
        # Whether the readers and `test` read the big member of the archive as
        # made: the first pass through 4 GiB costs seconds (9 s here under load).
        self.read_big = read_big


def python_many(path):
    with zipfile.ZipFile(path, "w") as z:
        [z.writestr(f"f{i}", b"") for i in range(70000)]


def infozip_fz(path):
    folder = os.path.join(WORK, "infozip-src")
    os.makedirs(folder, exist_ok=True)
    for name, data, _ in small_members():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    subprocess.run(["zip", "-q", "-fz", path, "a.txt", "b.bin", "c.txt"], cwd=folder, check=True,
                   stdin=subprocess.DEVNULL)


def count_65535(path):
    write_archive(path, [(f"f{i}", b"", STORED) for i in range(65535)], False)


SMALL = {n: d for n, d, _ in small_members()}
BIG_NAMES = ["zeros.bin", "a.txt", "b.bin", "c.txt"]
UNDER_4G = 2**32 - 16 * 1024

FIXTURES = [
    Fixture("many-70000", python_many, [f"f{i}" for i in range(70000)],
            {n: b"" for n in ("f0", "f1", "f65535", "f65536", "f69999")},
            extract=["f0", "f1", "f65535", "f65536", "f69999"]),
    Fixture("infozip-fz", infozip_fz, list(SMALL), dict(SMALL)),
    Fixture("big-2.9g", lambda p: write_archive(p, big_members(int(2.9 * GiB)), False), BIG_NAMES,
            dict(SMALL, **{"zeros.bin": Zeros(int(2.9 * GiB))}), big=True, middle="b.bin", replace="a.txt",
            extract=["b.bin"]),
    Fixture("big-4.5g", lambda p: write_archive(p, big_members(int(4.5 * GiB)), True), BIG_NAMES,
            dict(SMALL, **{"zeros.bin": Zeros(int(4.5 * GiB))}), big=True, middle="b.bin", replace="a.txt",
            extract=["b.bin"]),
    Fixture("count-65535", count_65535, [f"f{i}" for i in range(65535)], {"f0": b"", "f32767": b"", "f65534": b""},
            extract=["f0", "f32767", "f65534"]),
    Fixture("under-4g", lambda p: write_archive(p, sized_members(UNDER_4G), False), BIG_NAMES,
            dict(SMALL, **{"zeros.bin": Zeros(len(sized_members(UNDER_4G)[0][1]))}), big=True,
            middle="b.bin", replace="a.txt", extract=["b.bin"], read_big=False),  # as big-2.9g's
]


# ----------------------------------------------------------------- what an archive must hold

class Expect:
    """The entries an archive must hold: every name (in any order), the
    content of some (bytes, or Zeros for a big member), dates of some, names
    that must be gone, and whether the end records must be ZIP64 ones."""

    def __init__(self, names, contents, dates=None, absent=(), zip64=None):
        self.names, self.contents = list(names), dict(contents)
        self.dates, self.absent, self.zip64 = dict(dates or {}), list(absent), zip64

    def small(self):
        return {n: d for n, d in self.contents.items() if not isinstance(d, Zeros)}

    def holds_big(self):
        return any(isinstance(d, Zeros) for d in self.contents.values())


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def names_problem(seen, expect):
    if sorted(seen) == sorted(expect.names):
        return ""
    extra = sorted(set(seen) - set(expect.names))[:5]
    missing = sorted(set(expect.names) - set(seen))[:5]
    return f"sees {len(seen)} entries, expected {len(expect.names)} (extra {extra}, missing {missing})"


# ----------------------------------------------------------------- the readers
# Each answers "" or what is wrong. `whole`: read every member's data, the
# big ones too; else the directory and the small members only.

def read_unzip(path, expect, whole):
    p = run(["unzip", "-tq", path] + ([] if whole else sorted(expect.small())))
    if p.returncode != 0:
        return f"unzip -t: exit {p.returncode}: {last_line(p.stdout + p.stderr)}"
    p = run(["zipinfo", "-1", path])
    if p.returncode != 0:
        return f"zipinfo -1: exit {p.returncode}: {last_line(p.stdout + p.stderr)}"
    problem = names_problem(p.stdout.decode().splitlines(), expect)
    if problem:
        return problem
    for name, data in expect.small().items():
        p = run(["unzip", "-p", path, name])
        if p.returncode != 0 or p.stdout != data:
            return f"unzip -p {name}: exit {p.returncode}, {len(p.stdout)} bytes, expected {len(data)}"
    return ""


def read_7zz(path, expect, whole):
    p = run(["7zz", "t", "-bd", path] + ([] if whole else sorted(expect.small())))
    if p.returncode != 0:
        return f"7zz t: exit {p.returncode}: {last_line(p.stdout + p.stderr)}"
    p = run(["7zz", "l", "-ba", path])
    if p.returncode != 0:
        return f"7zz l: exit {p.returncode}: {last_line(p.stdout + p.stderr)}"
    seen = [l.rsplit(None, 1)[-1] for l in p.stdout.decode().splitlines() if l.strip()]  # names hold no blank
    problem = names_problem(seen, expect)
    if problem:
        return problem
    for name, data in expect.small().items():
        p = run(["7zz", "e", "-so", path, name])
        if p.returncode != 0 or p.stdout != data:
            return f"7zz e {name}: exit {p.returncode}, {len(p.stdout)} bytes, expected {len(data)}"
    return ""


def zeros_at_ends(z, info, span=1 << 20):
    with open(z.filename, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        start = info.header_offset + 30 + sum(struct.unpack_from("<HH", local, 26))
        f.seek(start)
        head = f.read(min(span, info.file_size))
        f.seek(start + max(0, info.file_size - span))
        tail = f.read(min(span, info.file_size))
    return local[:4] == b"PK\x03\x04" and head.count(0) == len(head) and tail.count(0) == len(tail) == min(
        span, info.file_size)


def read_python(path, expect, whole):
    try:
        with zipfile.ZipFile(path) as z:
            problem = names_problem(z.namelist(), expect)
            if problem:
                return problem
            if whole and len(expect.names) < 10000:  # with more, the others test every member
                bad = z.testzip()
                if bad is not None:
                    return f"testzip: bad entry {bad}"
            for name, data in expect.contents.items():
                info = z.getinfo(name)
                if isinstance(data, Zeros):
                    if info.file_size != data.n or info.CRC != crc_of_zeros(data.n):
                        return f"{name}: size {info.file_size} CRC {info.CRC:08X}, expected {data.n}"
                    if not whole and not zeros_at_ends(z, info):
                        return f"{name}: no longer zeros at its start or end"
                elif z.read(name) != data:
                    return f"{name}: other content"
            for name, when in expect.dates.items():
                if z.getinfo(name).date_time != when:
                    return f"{name}: dated {z.getinfo(name).date_time}, expected {when}"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return ""


def read_ziptool(path, expect, whole):
    # ziptool -c: libzip's consistency check of every local header against
    # the directory on opening. The count, where the small members are and
    # that the removed ones are not (a missing name is told on stderr, with
    # exit status 0), then the small members' data.
    small = expect.small()
    p = run(["ziptool", "-c", path, "get_num_entries", "0"] +
            [a for n in list(small) + expect.absent for a in ("name_locate", n, "0")])
    if p.returncode != 0:
        return f"ziptool: exit {p.returncode}: {last_line(p.stdout + p.stderr)}"
    lines = p.stdout.decode().splitlines()
    count = int(lines[0].split()[0])
    if count != len(expect.names):
        return f"sees {count} entries, expected {len(expect.names)}"
    found = {}
    for line in lines[1:]:
        if " found at index " in line:
            found[line.split("'")[1]] = line.rsplit(" ", 1)[-1]
    if sorted(found) != sorted(small):
        return f"name_locate finds {sorted(found)}, expected {sorted(small)}"
    if small:
        p = run(["ziptool", path] + [a for n in small for a in ("cat", found[n])])
        if p.returncode != 0 or p.stdout != b"".join(small.values()):
            return f"cat: exit {p.returncode}: {last_line(p.stderr)}; other content"
    return ""


def read_bsdtar_stream(path, expect, whole):
    # From a pipe, so that libarchive cannot seek to the directory: it walks
    # the local headers. Without `whole` it extracts (and checks) only the
    # small members, yet still reads past every other one.
    patterns = [] if whole else sorted(expect.small())
    cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    p = subprocess.run(["bsdtar", "-xvOf", "-"] + patterns, stdin=cat.stdout, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    cat.stdout.close()
    cat.wait()
    if p.returncode != 0:
        return f"bsdtar -xOf -: exit {p.returncode}: {last_line(p.stderr)}"
    seen = [l[2:] for l in p.stderr.decode().splitlines() if l.startswith("x ")]
    if whole:
        return names_problem(seen, expect)
    return "" if sorted(seen) == patterns else f"extracts {seen}, expected {patterns}"


# What each reader does on an archive holding a big member. Reading 4.5 GiB
# of zeros from the hole of the archive as made costs here: unzip -t 21 s,
# bsdtar through a pipe 2.5 s (whatever it extracts, the whole stream
# passes), 7zz t 1.3 s, Python 0.9 s; ziptool reads only what it is asked
# for. After an edit it costs 10 s and more per gigabyte-pass: the edit
# reserves the archive's blocks (posix_fallocate), and the first read of
# reserved blocks is far slower than that of a hole. So:
#   pristine  reads the big member of the archive as made; after an edit the
#             small ones (Python: and the big one's first and last MiB,
#             where a shift gone wrong would write)
#   light     never reads the big member
#   left out  bsdtar from a pipe, while the archive holds a big member: the
#             whole stream has to pass (9.4 s for 4 GiB after an edit), and
#             what it alone would judge, local records in file order, holds
#             no offset, so that 4 GiB mean nothing to it; the others read
#             those records too (ziptool -c, Python, 7zz). It reads every
#             edited archive without a big member, such as the big archives
#             once the big member is removed.
READERS = [  # name, program, reader, on an archive holding a big member
    ("unzip", "unzip", read_unzip, "light"),
    ("7zz", "7zz", read_7zz, "pristine"),
    ("python", None, read_python, "pristine"),
    ("ziptool", "ziptool", read_ziptool, "light"),
    ("bsdtar-stream", "bsdtar", read_bsdtar_stream, "left out"),
]


def reader_problems(path, expect, pristine=False, skip=()):
    """Every reader's complaint about the archive, as "reader: what". The
    readers only read, so they run side by side."""
    jobs = []
    for name, program, reader, on_big in READERS:
        if name in skip:
            continue
        if expect.holds_big():
            if on_big == "left out":
                continue
            whole = pristine and on_big == "pristine"
        else:
            whole = True
        jobs.append((name, reader, whole))
    with ThreadPoolExecutor(len(jobs)) as pool:
        said = list(pool.map(lambda job: job[1](path, expect, job[2]), jobs))
    return [f"{name}: {problem.replace(path, 'FILE')}" for (name, _, _), problem in zip(jobs, said) if problem]


# ----------------------------------------------------------------- the end records

def end_records(path):
    """The end record and, where the locator stands in front of it, the ZIP64
    end record: (fields, fields64 or None, where the end record stands)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - 65557))
        tail = f.read()
        base = size - len(tail)
        at = tail.rfind(b"PK\x05\x06")
        while at >= 0 and at + 22 + struct.unpack_from("<H", tail, at + 20)[0] != len(tail):
            at = tail.rfind(b"PK\x05\x06", 0, at)
        if at < 0:
            return None, None, None
        _, disk, cd_disk, n_disk, n_total, cd_size, cd_offset, _ = struct.unpack_from("<IHHHHIIH", tail, at)
        end = dict(disk=disk, cd_disk=cd_disk, n_disk=n_disk, count=n_total, cd_size=cd_size,
                   cd_offset=cd_offset)
        wide = None
        if at >= 20 and tail[at - 20:at - 16] == b"PK\x06\x07":
            _, z_disk, record_at, disks = struct.unpack_from("<IIQI", tail, at - 20)
            f.seek(record_at)
            record = f.read(56)
            if len(record) == 56 and record[:4] == b"PK\x06\x06":
                fields = struct.unpack("<IQHHIIQQQQ", record)
                wide = dict(at=record_at, locator_disk=z_disk, disks=disks, size=fields[1], disk=fields[4],
                            cd_disk=fields[5], n_disk=fields[6], count=fields[7], cd_size=fields[8],
                            cd_offset=fields[9])
            else:
                wide = dict(at=record_at, bad=True)
        return end, wide, base + at


def end_problems(path, expect):
    end, wide, end_at = end_records(path)
    if end is None:
        return ["no end record at the end of the file"]
    count = len(expect.names)
    if wide is not None and wide.get("bad"):
        return [f"the locator points at {wide['at']}, where no ZIP64 end record stands"]
    problems = []
    if wide is not None:
        if (wide["disk"], wide["cd_disk"], wide["locator_disk"], wide["disks"]) != (0, 0, 0, 1):
            problems.append(f"ZIP64 records of more than one disk: {wide}")
        if wide["size"] < 44 or wide["n_disk"] != wide["count"]:
            problems.append(f"a ZIP64 end record that disagrees with itself: {wide}")
        if wide["at"] + wide["size"] + 12 + 20 != end_at:
            problems.append(f"the ZIP64 end record at {wide['at']} does not end where the locator stands")
    # Each field as a reader takes it: from the ZIP64 record where the
    # 32-bit one is all ones.
    taken = {}
    for key, ones in (("count", 0xFFFF), ("cd_size", 0xFFFFFFFF), ("cd_offset", 0xFFFFFFFF)):
        taken[key] = wide[key] if wide is not None and end[key] == ones else end[key]
        if wide is not None and end[key] not in (ones, wide[key]):
            problems.append(f"end record {key} {end[key]} and ZIP64 {wide[key]}")
    needs = count > 0xFFFF or taken["cd_offset"] >= 0xFFFFFFFF or taken["cd_size"] >= 0xFFFFFFFF
    if (needs or expect.zip64) and wide is None:
        problems.append(f"no ZIP64 end record and locator for {count} entries, directory at "
                        f"{taken['cd_offset']} of {taken['cd_size']} bytes")
    if needs and wide is not None:
        for key, ones, limit in (("count", 0xFFFF, 0xFFFF), ("cd_size", 0xFFFFFFFF, 0xFFFFFFFE),
                                 ("cd_offset", 0xFFFFFFFF, 0xFFFFFFFE)):
            if wide[key] > limit and end[key] != ones:
                problems.append(f"end record {key} is {end[key]}, not all ones, for {wide[key]}")
    if taken["count"] != count or (end["n_disk"] != end["count"] and end["n_disk"] != 0xFFFF):
        problems.append(f"the end records count {taken['count']} entries, expected {count}")
    directory_end = wide["at"] if wide is not None else end_at
    if taken["cd_offset"] + taken["cd_size"] != directory_end:
        problems.append(f"the directory at {taken['cd_offset']} of {taken['cd_size']} bytes does not end at "
                        f"{directory_end}, where the end records begin")
    with open(path, "rb") as f:
        f.seek(taken["cd_offset"])
        if count and f.read(4) != b"PK\x01\x02":
            problems.append(f"no central header at the directory offset {taken['cd_offset']}")
    return problems


# ----------------------------------------------------------------- the tool

def tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, env=ENV, cwd=WORK, stdin=subprocess.DEVNULL)


def told(p):
    return f"exit {p.returncode}: {last_line(p.stderr) or last_line(p.stdout)}"


def write_file(name, data):
    p = os.path.join(WORK, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def copy_source():
    p = os.path.join(WORK, "source.zip")
    with zipfile.ZipFile(p, "w") as z:
        z.writestr(zipfile.ZipInfo("copied.txt", DOS_TIME), COPIED, compress_type=zipfile.ZIP_DEFLATED)
    return p


def command_list(fx, path, expect):
    p = tool("list", path)
    if p.returncode != 0:
        return [told(p)]
    rows = [l.split("\t") for l in p.stdout.decode().splitlines() if l.count("\t") >= 5]
    problem = names_problem([r[1] for r in rows], expect)
    if problem:
        return [problem]
    for number, name, csize, size, _, crc in rows:
        data = expect.contents.get(name)
        if isinstance(data, Zeros) and (int(csize), int(size), int(crc, 16)) != (data.n, data.n, crc_of_zeros(data.n)):
            return [f"{name}: sizes {csize} and {size}, CRC-32 {crc}, expected {data.n} and {crc_of_zeros(data.n):08X}"]
    return []


def command_test(fx, path, expect):
    p = tool("test", path, *([] if fx.read_big else sorted(expect.small())))
    return [told(p)] if p.returncode != 0 else []


def command_check(fx, path, expect):
    p = tool("check", path)
    return [told(p)] if p.returncode != 0 or b"ZIP OK" not in p.stdout else []


def command_extract(fx, path, expect):
    out = os.path.join(WORK, "extracted")
    wanted = fx.extract if fx.extract is not None else expect.names
    p = tool("extract", path, *(fx.extract or []), "-d", out)
    try:
        if p.returncode != 0:
            return [told(p)]
        written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
        if written != sorted(wanted):
            return [f"wrote {len(written)} files, expected {len(wanted)}"]
        for name in wanted:
            with open(os.path.join(out, name), "rb") as f:
                if f.read() != expect.contents[name]:
                    return [f"{name} holds other bytes"]
        return []
    finally:
        shutil.rmtree(out, ignore_errors=True)


# The commands that only read, on the archive as made (of a big archive
# `test` reads the big member unless read_big is off, extract -d writes only
# small ones).
READ_COMMANDS = [("list", command_list), ("test", command_test), ("check", command_check),
                 ("extract -d", command_extract)]


def without(expect, name):
    return Expect([n for n in expect.names if n != name], {n: d for n, d in expect.contents.items() if n != name},
                  {n: d for n, d in expect.dates.items() if n != name}, [name])


def with_entry(expect, name, data, when, zip64=None):
    names = expect.names + ([name] if name not in expect.names else [])
    return Expect(names, dict(expect.contents, **{name: data}), dict(expect.dates, **{name: when}), zip64=zip64)


ARCHIVE = object()  # stands for the archive in an edit's arguments
ADD_TIME = (2022, 9, 29, 14, 30, 58)

# An edit: its name, and from the fixture and the expectation before it the
# tool's arguments, the expectation after it and what goes to standard input
# (or None where it does not apply to the fixture).
EDITS = [
    ("remove-last", lambda fx, e: (["remove", ARCHIVE, fx.last], without(e, fx.last), None)),
    ("remove-first", lambda fx, e: (["remove", ARCHIVE, fx.first], without(e, fx.first), None)),
    ("remove-middle", lambda fx, e: (["remove", ARCHIVE, fx.middle], without(e, fx.middle), None)),
    ("add", lambda fx, e: (["add", ARCHIVE, write_file("added.txt", ADDED), "--name", "added.txt", "--date", ADD_DATE],
                           with_entry(e, "added.txt", ADDED, ADD_TIME), None)),
    ("replace (from standard input)",
     lambda fx, e: (["add", ARCHIVE, "-", "--name", fx.replace, "--date", ADD_DATE],
                    with_entry(e, fx.replace, REPLACEMENT, ADD_TIME), REPLACEMENT)),
    ("copy", lambda fx, e: (["copy", ARCHIVE, copy_source(), "copied.txt"],
                            with_entry(e, "copied.txt", COPIED, DOS_TIME), None)),
    ("touch", lambda fx, e: (["touch", ARCHIVE, fx.touch, "--date", TOUCH_DATE],
                             Expect(e.names, e.contents, dict(e.dates, **{fx.touch: TOUCH_TIME})), None)),
    # The big member's own headers, with their ZIP64 sizes where it has them.
    ("touch the big member", lambda fx, e: fx.big and (
        ["touch", ARCHIVE, fx.first, "--date", TOUCH_DATE],
        Expect(e.names, e.contents, dict(e.dates, **{fx.first: TOUCH_TIME})), None)),
]


def edit(label, path, args, expect, skip, stdin=None):
    """One edit in place, judged; the expectation after it, or None."""
    before = os.stat(path)
    p = subprocess.run([TOOL] + [path if a is ARCHIVE else a for a in args], capture_output=True, env=ENV,
                       cwd=WORK, input=stdin if stdin is not None else b"")
    problems = []
    if p.returncode != 0:
        problems.append(f"tessaloom-zip {args[0]}: {told(p).replace(path, 'FILE')}")
    else:
        after = os.stat(path)
        if (after.st_dev, after.st_ino) != (before.st_dev, before.st_ino):
            problems.append("not edited in place: another inode")
        problems += end_problems(path, expect)
        problems += reader_problems(path, expect, skip=skip)
    # Nothing stays of the edit: no journal, no temporary archive.
    left = [os.path.join(PRIVATE, n) for n in os.listdir(PRIVATE)]
    left += [os.path.join(WORK, n) for n in os.listdir(WORK) if n.startswith("target.zip") and n != "target.zip"]
    if left:
        problems.append(f"left behind: {[os.path.basename(n) for n in left]}")
        for name in left:
            os.remove(name)
    report(label, problems)
    return None if problems else expect


lap = [started]


def report(label, problems):
    took = time.monotonic() - lap[0]
    lap[0] += took
    if problems:
        fail(f"{label} ({took:.1f} s)", "\n  ".join(problems))
    else:
        print(f"ok: {label} ({took:.1f} s)", flush=True)


def sparse_ok():
    """Whether the build folder's file system keeps a hole of 1 GiB a hole."""
    probe = os.path.join(WORK, "sparse-probe")
    with open(probe, "wb") as f:
        f.truncate(GiB)
        f.seek(GiB - 1)
        f.write(b"\0")
    blocks = os.stat(probe).st_blocks
    os.remove(probe)
    return blocks * 512 < 16 * 1024 * 1024


def main():
    for name, program, _, _ in list(READERS):
        if program and not shutil.which(program):
            print(f"note: {program} is not installed; reader {name} skipped")
            READERS.remove(next(r for r in READERS if r[0] == name))
    # An edit reserves the blocks of the whole archive: 4.5 GiB and more, on a
    # tmpfs of memory.
    free = shutil.disk_usage(WORK).free
    kind = subprocess.run(["stat", "-f", "-c", "%T", WORK], capture_output=True, text=True).stdout.strip()
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    big = ""
    if limit != resource.RLIM_INFINITY and limit < 6 * GiB:
        big = f"the file size limit is {limit} bytes"
    elif kind == "tmpfs":
        big = "the build folder is on a tmpfs"
    elif free < 12 * GiB:
        big = f"{free // GiB} GiB are free below the build folder, 12 needed"
    elif not sparse_ok():
        big = "the build folder's file system does not keep holes"
    if big:
        print(f"note: {big}; the big archives are skipped")
    pristine = os.path.join(WORK, "pristine.zip")
    target = os.path.join(WORK, "target.zip")
    for fx in FIXTURES:
        if ONLY and fx.name not in ONLY:
            continue
        if fx.big and big:
            continue
        if fx.name == "infozip-fz" and not shutil.which("zip"):
            print("note: Info-ZIP's zip is not installed; infozip-fz skipped")
            continue
        fx.make(pristine)
        expect = Expect(fx.names, fx.contents)
        # The fixture itself, read whole by every reader: a reader that
        # cannot take the shape is told and left out for it.
        skip = []
        for problem in reader_problems(pristine, expect, pristine=fx.read_big):
            print(f"note: {fx.name}: pristine archive rejected by {problem}; that reader is left out for it")
            skip.append(problem.split(":")[0])
        for problem in end_problems(pristine, expect):
            fail(f"{fx.name}: the archive as made", problem)
        for name, command in READ_COMMANDS:
            report(f"{fx.name}: {name}", [p.replace(pristine, "FILE") for p in command(fx, pristine, expect)])

        def fresh():
            if fx.big:
                fx.make(target)  # a sparse file is made faster than copied
            else:
                shutil.copyfile(pristine, target)
        for name, make in EDITS:
            made = make(fx, expect)
            if not made:
                continue
            args, after, stdin = made
            if name == "add" and fx.name == "count-65535":
                after.zip64 = True  # 65,536 entries
            fresh()
            now = edit(f"{fx.name}: {name}", target, args, after, skip, stdin)
            if now and name == "add" and fx.name == "count-65535":
                edit(f"{fx.name}: remove back to 65,535 entries", target, ["remove", ARCHIVE, "f0"],
                     without(now, "f0"), skip)
        if fx.name == "under-4g":
            fresh()
            data = random.Random(7).randbytes(64 * 1024)  # stays 64 KiB when deflated
            edit(f"{fx.name}: add past 4 GiB", target,
                 ["add", ARCHIVE, write_file("past.bin", data), "--name", "past.bin", "--date", ADD_DATE],
                 with_entry(expect, "past.bin", data, ADD_TIME, zip64=True), skip)
        for p in (pristine, target):
            if os.path.exists(p):
                os.remove(p)


try:
    main()
finally:
    shutil.rmtree(WORK, ignore_errors=True)
print(f"{len(failed)} failed in {time.monotonic() - started:.1f} s")
sys.exit(1 if failed else 0)
