#!/usr/bin/env python3
"""tessaloom-zip against archives that disagree with themselves.

Each shape below is a small archive, packed here record by record, whose parts
do not agree: bytes that belong to no entry, entry counts that do not match the
headers, comment lengths that run past their records, local names that differ
from the central ones, ZIP64 records, bytes after the end record, and empty
archives whose directory offset points elsewhere. Sound archives (stored,
deflated, empty) are the controls.

Every edit is tried on a fresh copy of every shape. What must hold:
  - the tool refuses (non-zero exit) and the file is byte for byte unchanged, or
  - it succeeds, every outside reader that accepted the archive before the edit
    accepts it after, and the entries are what the edit promised (the removed
    one gone, the added one there with its content, the others unchanged).

Readers: unzip -t, zipinfo, 7zz t, ziptool (libzip, consistency check on,
every entry read), Python's zipfile, bsdtar -t and bsdtar reading the archive
as a stream, and Java's java.util.zip.ZipFile (a small reader compiled here;
skipped without javac).
A reader that is not installed is skipped with a note. What the tool leaves in
its temporary folder is told as a note, without failing.

Argument: the build folder (holding tessaloom-zip)."""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from dataclasses import dataclass

# Pairs that break the rule today, with what goes wrong and which readers
# reject the result. They are reported but do not fail the test. The table is
# to be emptied as the module is mended: take a pair out as soon as the tool
# refuses that archive untouched or edits it soundly (the run says which).
KNOWN_BROKEN = {}

BUILD = os.path.abspath(sys.argv[1])
TOOL = os.path.join(BUILD, "tessaloom-zip")

STORED, DEFLATED = 0, 8
DOS_TIME = (2021, 6, 15, 12, 30, 44)
TOUCH_DATE = "2020-02-02 20:20:20"
TOUCH_TIME = (2020, 2, 2, 20, 20, 20)
STUB = b"#!/bin/sh\necho 'this archive would unpack itself here'\nexit 0\n" + b"#" * 61 + b"\n"
UNOWNED = b"these bytes belong to no entry.\n" * 3
# The smallest executable stub 7-Zip takes for one: an ELF header without
# segments. Readers accept an empty archive behind it, unlike one behind a script.
ELF_STUB = (b"\x7fELF\x02\x01\x01" + bytes(9) +
            struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0) + bytes(64))


# ----------------------------------------------------------------- records

def dos_stamp(t):
    year, month, day, hour, minute, second = t
    return (hour << 11) | (minute << 5) | (second // 2), ((year - 1980) << 9) | (month << 5) | day


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip64_extra(size, csize):
    return struct.pack("<HHQQ", 0x0001, 16, size, csize)


@dataclass
class Entry:
    name: str
    data: bytes
    method: int = STORED
    local_name: bytes = None     # what the local header calls it, where that differs
    local_extra: bytes = b""
    central_extra: bytes = b""
    comment: bytes = b""
    comment_len: int = None      # the length the central header declares, where that differs
    version: int = 20

    @property
    def packed(self):
        return deflate(self.data) if self.method == DEFLATED else self.data

    def _fixed(self):
        t, d = dos_stamp(DOS_TIME)
        return struct.pack("<HHHHIII", 0, self.method, t, d, zlib.crc32(self.data),
                           len(self.packed), len(self.data))

    def local_record(self):
        name = self.name.encode() if self.local_name is None else self.local_name
        return (struct.pack("<IH", 0x04034B50, self.version) + self._fixed() +
                struct.pack("<HH", len(name), len(self.local_extra)) + name + self.local_extra + self.packed)

    def central_record(self, offset):
        name = self.name.encode()
        clen = len(self.comment) if self.comment_len is None else self.comment_len
        return (struct.pack("<IHH", 0x02014B50, self.version, self.version) + self._fixed() +
                struct.pack("<HHHHHII", len(name), len(self.central_extra), clen, 0, 0, 0, offset) +
                name + self.central_extra + self.comment)


def assemble(entries, *, stub=b"", stub_counted=True, between=b"", before_cd=b"", counts=None,
             archive_comment=b"", archive_comment_len=None, zip64=False, cd_offset=None, trailing=b""):
    """The archive as bytes: stub, local records (with `between` after the
    first), `before_cd`, the central directory, the ZIP64 end record and
    locator if asked, the end record and `trailing`. Offsets count the stub
    unless stub_counted is false; `counts` is (this disk, total) in the end
    record."""
    out = bytearray(stub)
    shift = 0 if stub_counted else len(stub)  # how far the offsets lag behind the positions
    offsets = []
    for i, e in enumerate(entries):
        if i == 1:
            out += between
        offsets.append(len(out) - shift)
        out += e.local_record()
    out += before_cd
    cd_start = len(out)
    for e, offset in zip(entries, offsets):
        out += e.central_record(offset)
    cd_size = len(out) - cd_start
    offset = cd_start - shift if cd_offset is None else cd_offset
    n_disk, n_total = counts if counts else (len(entries), len(entries))
    if zip64:
        record_at = len(out) - shift
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n_disk, n_total, cd_size, offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
        n_disk, n_total, cd_size, offset = 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    clen = len(archive_comment) if archive_comment_len is None else archive_comment_len
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n_disk, n_total, cd_size, offset, clen)
    out += archive_comment + trailing
    return bytes(out)


# ----------------------------------------------------------------- shapes
# A builder gets a scratch folder and returns the archive's bytes and the
# entries it holds as (name, content) in directory order, or a string saying
# why the shape cannot be made here.

def three(method=STORED):
    return [Entry("alpha.txt", b"alpha line\n" * 30, method),
            Entry("beta.bin", bytes(range(256)) * 2, method),
            Entry("gamma.txt", b"gamma\n" * 5, method)]


def held(entries):
    return [(e.name, e.data) for e in entries]


def plain(method=STORED, **layout):
    entries = three(method)
    return assemble(entries, **layout), held(entries)


def one(**layout):
    """One deflated entry: removing it empties the archive."""
    entries = [Entry("only.txt", b"the one entry\n" * 20, DEFLATED)]
    return assemble(entries, **layout), held(entries)


def with_entry(index, **changes):
    """The three stored entries, one of them changed."""
    entries = three()
    for k, v in changes.items():
        setattr(entries[index], k, v)
    return assemble(entries), held(entries)


def infozip_zip64(scratch):
    if not shutil.which("zip"):
        return "Info-ZIP's zip is not installed"
    target = os.path.join(scratch, "s.zip")
    numbers = "".join(f"{i}\n" for i in range(1, 1001)).encode()
    subprocess.run(["zip", "-q", target, "-"], input=numbers, check=True, cwd=scratch)
    with open(target, "rb") as f:
        data = f.read()
    if b"PK\x06\x06" not in data:
        return "this zip wrote no ZIP64 end record"
    return data, [("-", numbers)]


def zip64_extra_small_sizes(scratch):
    entries = three()
    for e in entries:
        e.version = 45
        e.local_extra = e.central_extra = zip64_extra(len(e.data), len(e.packed))
    return assemble(entries), held(entries)


def zip64_handbuilt(scratch):
    entries = three(DEFLATED)
    for e in entries:
        e.version = 45
    return assemble(entries, zip64=True), held(entries)


SHAPES = {
    # controls
    "sound-stored": lambda s: plain(STORED),
    "sound-deflated": lambda s: plain(DEFLATED),
    "sound-empty": lambda s: (assemble([]), []),
    # bytes that belong to no entry
    "gap-before-directory": lambda s: plain(before_cd=UNOWNED),
    "gap-between-entries": lambda s: plain(between=UNOWNED),
    "stub-counted": lambda s: plain(DEFLATED, stub=STUB),
    "stub-not-counted": lambda s: plain(DEFLATED, stub=STUB, stub_counted=False),
    # entry counts
    "count-above-headers": lambda s: plain(counts=(5, 5)),
    "count-below-headers": lambda s: plain(counts=(2, 2)),
    "count-disk-below-total": lambda s: plain(counts=(2, 3)),
    "count-disk-above-total": lambda s: plain(counts=(3, 2)),
    "count-ffff": lambda s: plain(counts=(0xFFFF, 0xFFFF)),
    # comments whose lengths run past their records
    "archive-comment-past-file": lambda s: plain(archive_comment=b"short", archive_comment_len=40),
    "archive-comment-ffff": lambda s: plain(archive_comment=b"", archive_comment_len=0xFFFF),
    "entry-comment-past-header": lambda s: with_entry(0, comment=b"first", comment_len=5 + 24),
    "entry-comment-past-directory": lambda s: with_entry(2, comment=b"last", comment_len=4 + 12),
    # local names that differ from the central ones
    "local-name-missing": lambda s: with_entry(0, local_name=b""),
    "local-name-other": lambda s: with_entry(0, local_name=b"alpha.txz"),
    "local-name-case": lambda s: with_entry(0, local_name=b"ALPHA.TXT"),
    # ZIP64
    "zip64-infozip": infozip_zip64,
    "zip64-handbuilt": zip64_handbuilt,
    "zip64-extra-small-sizes": zip64_extra_small_sizes,
    # bytes after the end record
    "trailing-few": lambda s: plain(trailing=b"\0junk\n"),
    "trailing-over-64k": lambda s: plain(trailing=bytes(i * 7 & 0xFF for i in range(70000))),
    # empty archives whose directory offset points elsewhere than at the end record
    "empty-stub-offset-0": lambda s: (assemble([], stub=STUB, stub_counted=False), []),
    "empty-offset-past-file": lambda s: (assemble([], cd_offset=4096), []),
    # one entry, so that removing it leaves an empty archive of the same shape
    "one-entry": lambda s: one(),
    "one-entry-elf-stub": lambda s: one(stub=ELF_STUB),
    "one-entry-trailing-zeros": lambda s: one(trailing=bytes(7 * 1024)),  # as bsdtar pads its output
    "one-entry-gap-before-directory": lambda s: one(before_cd=b"\0"),
}


# ----------------------------------------------------------------- readers
# Each gives "ok", "warn" (unzip's exit 1) or "rejected: why". Accepted before
# means ok or warn; after an edit an ok must stay ok, a warn may stay a warn.

def run_reader(args, stdin=None):
    p = subprocess.run(args, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def last_line(text):
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return lines[-1] if lines else ""


def read_unzip(path):
    rc, out = run_reader(["unzip", "-tq", path])
    if rc == 0 or (rc == 1 and "zipfile is empty" in out):
        return "ok"
    return "warn" if rc == 1 else f"rejected: exit {rc}: {last_line(out)}"


def read_zipinfo(path):
    rc, out = run_reader(["zipinfo", path])
    if rc == 0 or (rc == 1 and "Empty zipfile" in out):
        return "ok"
    return "warn" if rc == 1 else f"rejected: exit {rc}: {last_line(out)}"


JAVA_READER = """
import java.util.zip.ZipFile;
public class ReadZip {
  public static void main(String[] args) throws Exception {
    try (ZipFile z = new ZipFile(args[0])) {
      var e = z.entries();
      while (e.hasMoreElements()) z.getInputStream(e.nextElement()).readAllBytes();
    }
  }
}
"""
JAVA_CLASSES = None  # the folder of the compiled reader


def compile_java_reader(scratch):
    global JAVA_CLASSES
    folder = os.path.join(scratch, "java")
    os.mkdir(folder)
    write(folder, "ReadZip.java", JAVA_READER.encode())
    p = subprocess.run(["javac", "-d", folder, os.path.join(folder, "ReadZip.java")], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        return f"javac failed: {last_line(p.stdout.decode(errors='replace'))}"
    JAVA_CLASSES = folder
    return ""


def read_java(path):
    rc, out = run_reader(["java", "-cp", JAVA_CLASSES, "ReadZip", path])
    return "ok" if rc == 0 else f"rejected: exit {rc}: {last_line(out)}"


def read_7zz(path):
    rc, out = run_reader(["7zz", "t", "-bd", path])
    return "ok" if rc == 0 else f"rejected: exit {rc}: {last_line(out)}"


def read_ziptool(path):
    rc, out = run_reader(["ziptool", "-c", path, "get_num_entries", "0"])
    if rc != 0:
        return f"rejected: exit {rc}: {last_line(out)}"
    count = int(out.split()[0])
    cats = [a for i in range(count) for a in ("cat", str(i))]
    if cats:
        p = subprocess.run(["ziptool", "-c", path, *cats], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            return f"rejected: cat: exit {p.returncode}: {last_line(p.stderr.decode(errors='replace'))}"
    return "ok"


def read_python(path):
    try:
        with zipfile.ZipFile(path) as z:
            bad = z.testzip()
    except Exception as e:
        return f"rejected: {type(e).__name__}: {e}"
    return "ok" if bad is None else f"rejected: bad entry {bad}"


def read_bsdtar(path):
    rc, out = run_reader(["bsdtar", "-tf", path])
    return "ok" if rc == 0 else f"rejected: exit {rc}: {last_line(out)}"


def read_bsdtar_stream(path):
    with open(path, "rb") as f:
        data = f.read()
    p = subprocess.run(["bsdtar", "-xOf", "-"], input=data, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return f"rejected: exit {p.returncode}: {last_line(p.stderr.decode(errors='replace'))}"
    return "ok"


READERS = {
    "unzip": ("unzip", read_unzip),
    "zipinfo": ("zipinfo", read_zipinfo),
    "7zz": ("7zz", read_7zz),
    "ziptool": ("ziptool", read_ziptool),
    "python": (None, read_python),
    "bsdtar": ("bsdtar", read_bsdtar),
    "bsdtar-stream": ("bsdtar", read_bsdtar_stream),
    "java": ("javac", read_java),  # java.util.zip.ZipFile
}


def verdicts(path, scratch):
    """Every reader's verdict, each on a copy of its own, so that none can
    change what the next one sees."""
    result = {}
    for name, (_, reader) in READERS.items():
        copy = os.path.join(scratch, "reader-copy.zip")
        shutil.copyfile(path, copy)
        result[name] = reader(copy).replace(copy, "FILE")[:120]
        os.remove(copy)
    return result


def accepted(verdict):
    return verdict in ("ok", "warn")


def still_accepted(before, after):
    return not accepted(before) or after == "ok" or (before == "warn" and after == "warn")


# ----------------------------------------------------------------- edits
# An edit gets the case's folder and the entries the archive holds; it returns
# the tool's arguments and what the archive must hold afterwards (a list of
# (name, content)), or a string saying why it does not apply.

ADDED = b"a small file that was added\n"
LARGER = b"this replacement is larger than what it replaces\n" * 40
SMALLER = b"smaller\n"
COPIED = b"copied from a sound archive\n" * 3


def write(folder, name, data):
    p = os.path.join(folder, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def replaced(entries, name, data):
    return [(n, data if n == name else d) for n, d in entries]


def source_archive(folder, entries):
    """A sound archive to copy from: a new entry and one named as the first entry."""
    p = os.path.join(folder, "source.zip")
    with zipfile.ZipFile(p, "w") as z:
        z.writestr(zipfile.ZipInfo("copied.txt", DOS_TIME), COPIED, compress_type=zipfile.ZIP_DEFLATED)
        if entries:
            z.writestr(zipfile.ZipInfo(entries[0][0], DOS_TIME), LARGER, compress_type=zipfile.ZIP_DEFLATED)
    return p


def edit_remove(which):
    def edit(folder, archive, entries):
        if not entries:
            return "no entry to remove"
        gone = entries[which][0]
        return ["remove", archive, gone], [(n, d) for n, d in entries if n != gone]
    return edit


def edit_add(folder, archive, entries):
    return (["add", archive, write(folder, "added.txt", ADDED), "--name", "added.txt", "--date", TOUCH_DATE],
            entries + [("added.txt", ADDED)])


def edit_replace(data):
    def edit(folder, archive, entries):
        if not entries:
            return "no entry to replace"
        name = entries[0][0]
        return (["add", archive, write(folder, "new-content", data), "--name", name, "--date", TOUCH_DATE],
                replaced(entries, name, data))
    return edit


def edit_copy_append(folder, archive, entries):
    return ["copy", archive, source_archive(folder, entries), "copied.txt"], entries + [("copied.txt", COPIED)]


def edit_copy_replace(folder, archive, entries):
    if not entries:
        return "no entry to replace"
    name = entries[0][0]
    return ["copy", archive, source_archive(folder, entries), name], replaced(entries, name, LARGER)


def edit_touch(folder, archive, entries):
    if not entries:
        return "no entry to touch"
    return ["touch", archive, entries[0][0], "--date", TOUCH_DATE], entries


EDITS = {
    "remove-first": edit_remove(0),
    "remove-last": edit_remove(-1),
    "add-new": edit_add,
    "replace-larger": edit_replace(LARGER),
    "replace-smaller": edit_replace(SMALLER),
    "copy-append": edit_copy_append,
    "copy-replace": edit_copy_replace,
    "touch-date": edit_touch,
}


# ----------------------------------------------------------------- entries read back
# After an edit the entries are read back by the first of these readers that
# accepted the archive before it: (name, content, DOS date or None) in
# directory order.

def literal(name):
    """The name as a pattern unzip matches only literally."""
    return re.sub(r"([\[\]*?])", r"[\1]", name)


def output(args, stdin=None):
    p = subprocess.run(args, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode not in (0, 1):
        raise RuntimeError(f"{args[0]} exit {p.returncode}: {last_line(p.stderr.decode(errors='replace'))}")
    return p.stdout


def entries_python(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, z.read(i), i.date_time) for i in z.infolist()]


def entries_unzip(path):
    got = []
    for line in output(["unzip", "-ZT", path]).decode("utf-8", "replace").splitlines():
        parts = line.split(None, 7)  # mode, version, system, size, type, method, date, name
        if len(parts) == 8 and re.fullmatch(r"\d{8}\.\d{6}", parts[6]):
            t = parts[6]
            date = tuple(int(x) for x in (t[0:4], t[4:6], t[6:8], t[9:11], t[11:13], t[13:15]))
            got.append((parts[7], output(["unzip", "-p", path, literal(parts[7])]), date))
    return got


def entries_7zz(path):
    got = []
    for block in output(["7zz", "l", "-slt", "-ba", path]).decode("utf-8", "replace").split("\n\n"):
        fields = dict(l.split(" = ", 1) for l in block.splitlines() if " = " in l)
        if "Path" in fields:
            m = re.fullmatch(r"(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)", fields.get("Modified", ""))
            got.append((fields["Path"], output(["7zz", "e", "-so", "-spd", path, fields["Path"]]),
                        tuple(int(x) for x in m.groups()) if m else None))
    return got


def entries_bsdtar(path):
    names = output(["bsdtar", "-tf", path]).decode("utf-8", "replace").splitlines()
    return [(n, output(["bsdtar", "-xOf", path, n]), None) for n in names]


def entries_bsdtar_stream(path):
    with open(path, "rb") as f:
        data = f.read()
    names = output(["bsdtar", "-tf", "-"], data).decode("utf-8", "replace").splitlines()
    return [(n, output(["bsdtar", "-xOf", "-", n], data), None) for n in names]


ENTRY_READERS = {
    "python": entries_python,
    "unzip": entries_unzip,
    "7zz": entries_7zz,
    "bsdtar": entries_bsdtar,
    "bsdtar-stream": entries_bsdtar_stream,
}


def wrong_entries(path, edit, expected, before):
    """What is wrong with the entries read back, or "" (and who read them)."""
    readers = [r for r in ENTRY_READERS if r in before and accepted(before[r])]
    if not readers:
        return "", "no reader accepted it before, entries not read back"
    reader = readers[0]
    try:
        got = ENTRY_READERS[reader](path)
    except Exception as e:
        why = str(e).replace(path, "FILE")
        return f"{reader} cannot read the entries back: {type(e).__name__}: {why}"[:160], reader
    names = [n for n, _, _ in got]
    want = [n for n, _ in expected]
    if sorted(names) != sorted(want):
        return f"{reader} reads entries {names}, expected {want}", reader
    contents = {n: d for n, d, _ in got}
    for n, d in expected:
        if contents[n] != d:
            return f"{reader} reads other content for {n}", reader
    if edit == "touch-date" and got[0][2] is not None and got[0][2] != TOUCH_TIME:
        return f"{reader} reads the date of {names[0]} as {got[0][2]}", reader
    return "", f"entries read back by {reader}"


def judge(folder, scratch, shape, edit, data, entries, before):
    """The outcome of one edit on one shape: (holds, text)."""
    archive = os.path.join(folder, "target.zip")
    with open(archive, "wb") as f:
        f.write(data)
    made = EDITS[edit](folder, archive, entries)
    if isinstance(made, str):
        return True, f"n/a ({made})"
    args, expected = made
    p = subprocess.run([TOOL, *args], cwd=folder, env=TOOL_ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    message = last_line(p.stderr.decode("utf-8", "replace")).replace(archive, "FILE")[:120]
    with open(archive, "rb") as f:
        now = f.read()
    if p.returncode != 0:
        if now == data:
            return True, f"refused, unchanged (exit {p.returncode}: {message})"
        return False, f"changed the file though it failed (exit {p.returncode}: {message})"
    after = verdicts(archive, scratch)
    lost = [f"{r} ({after[r].removeprefix('rejected: ')})" for r in before if not still_accepted(before[r], after[r])]
    if lost:
        return False, "edited; now rejected by " + ", ".join(lost)
    wrong, how = wrong_entries(archive, edit, expected, before)
    if wrong:
        return False, "edited; " + wrong
    return True, f"edited soundly ({how})"


# ----------------------------------------------------------------- runner

def private_folder(parent, name):
    p = os.path.join(parent, name)
    os.mkdir(p, 0o700)
    os.chmod(p, stat.S_IRWXU)
    return p


with tempfile.TemporaryDirectory(prefix="zip_shapes_test.") as top:
    os.chmod(top, stat.S_IRWXU)
    private = private_folder(top, "tmp")
    scratch = private_folder(top, "scratch")
    # Temporary files straight into `private` (the runtime folder, taken when
    # no TMPDIR is named), where the test looks for leftovers.
    TOOL_ENV = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
    TOOL_ENV["XDG_RUNTIME_DIR"] = private

    for name, (program, _) in list(READERS.items()):
        if program and not shutil.which(program):
            print(f"note: {program} is not installed; reader {name} skipped")
            del READERS[name]
    if "java" in READERS:
        why = compile_java_reader(scratch)
        if why:
            print(f"note: reader java skipped: {why}")
            del READERS["java"]

    held_pairs, broken, known, mended = 0, [], [], []
    for shape, build in SHAPES.items():
        made = build(scratch)
        if isinstance(made, str):
            print(f"note: shape {shape} skipped: {made}")
            continue
        data, entries = made
        fixture = write(scratch, "fixture.zip", data)
        before = verdicts(fixture, scratch)
        print(f"{shape}: " + "; ".join(f"{r} {v}" for r, v in before.items()))
        for edit in EDITS:
            folder = private_folder(top, f"{shape}.{edit}")
            holds, text = judge(folder, scratch, shape, edit, data, entries, before)
            shutil.rmtree(folder)
            left = sorted(os.listdir(private))
            if left:
                # Not part of the rule above, only told: the next case starts with an empty folder.
                text += f" [note: left in its temporary folder: {', '.join(left)}]"
                for name in left:
                    os.remove(os.path.join(private, name))
            pair = (shape, edit)
            if holds:
                held_pairs += 1
                if pair in KNOWN_BROKEN:
                    mended.append(pair)
                    text += " -- holds now: take it out of KNOWN_BROKEN"
                print(f"  ok      {shape} / {edit}: {text}")
            elif pair in KNOWN_BROKEN:
                known.append(pair)
                print(f"  known   {shape} / {edit}: {text}")
            else:
                broken.append(pair)
                print(f"  BROKEN  {shape} / {edit}: {text}")

    if mended:
        print("KNOWN_BROKEN pairs that hold now: " + ", ".join(f"{s} / {e}" for s, e in mended))
    if broken:
        print("pairs that break the rule: " + ", ".join(f"{s} / {e}" for s, e in broken))
    print(f"{held_pairs} passed, {len(broken)} failed, {len(known)} skipped")
    sys.exit(1 if broken else 0)
