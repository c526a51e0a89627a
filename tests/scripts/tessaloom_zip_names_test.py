#!/usr/bin/env python3
"""tessaloom-zip on archives whose names are no UTF-8 or hold a backslash:
each name on the command line is that file and no other, and the arguments
appear in the tool's log with their control characters escaped, on one line,
as entry names do in its listing.
Argument: the build folder (holding tessaloom-zip)."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

BUILD = os.path.abspath(sys.argv[1])
TEST_TMP = os.path.join(BUILD, "test-tmp")
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_names_test.", dir=TEST_TMP if os.path.isdir(TEST_TMP) else None)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=PRIVATE, TMPDIR=PRIVATE)
# A copy of its own, so that its log lies in this test's folder.
TOOL = os.path.join(WORK, "tessaloom-zip")
shutil.copy2(os.path.join(BUILD, "tessaloom-zip"), TOOL)
W = os.fsencode(WORK)

failed = 0


def check(label, condition, detail=""):
    global failed
    if not condition:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def run(*args):
    p = subprocess.run([os.fsencode(TOOL), *args], capture_output=True, cwd=WORK, env=ENV)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def sample(path, names):
    with zipfile.ZipFile(os.fsdecode(path), "w") as z:
        for n in names:
            z.writestr(n, n.encode() * 10)


def entries(path):
    with zipfile.ZipFile(os.fsdecode(path)) as z:
        return [i.filename for i in z.infolist()]


# A file named "we\ird.zip" beside a folder "we" holding "ird.zip": the
# backslash is part of the name, never a separator.
os.mkdir(os.path.join(WORK, "we"))
odd = W + b"/we\\ird.zip"
other = W + b"/we/ird.zip"
sample(odd, ["a.txt", "b.txt"])
sample(other, ["a.txt", "b.txt"])
for label, archive in (("relative", b"we\\ird.zip"), ("absolute", odd)):
    sample(odd, ["a.txt", "b.txt"])
    rc, out, err = run("remove", archive, "a.txt")
    check(f"remove on the file named with a backslash ({label})", rc == 0 and entries(odd) == ["b.txt"], err)
    check(f"the file in the folder of the name before the backslash is untouched ({label})",
          entries(other) == ["a.txt", "b.txt"])

# A Latin-1 file name: listed and edited under its own bytes.
latin = W + b"/lat\xe9.zip"
sample(latin, ["x.txt", "y.txt"])
rc, out, err = run("list", latin)
check("list of an archive whose name is no UTF-8", rc == 0 and b"x.txt" in out and b"y.txt" in out, err)
rc, out, err = run("remove", b"lat\xe9.zip", "y.txt")
check("remove on an archive whose name is no UTF-8", rc == 0 and entries(latin) == ["x.txt"], err)
check("no file of a lossy name appears", not os.path.exists(W + b"/lat\xef\xbf\xbd.zip"))

# An entry name with terminal sequences, a tab and a line break: listed escaped, on one line.
names = W + b"/entry-names.zip"
sample(names, ["x\x1b[2J\t\r\ny.txt", "plain.txt"])
rc, out, err = run("list", names)
lines = out.split(b"\n")
check("list shows an entry name's controls escaped, on one line",
      rc == 0 and b"\x1b" not in out and b"\t\r\n" not in out and
      sum(b"x\\x1B[2J\\t\\r\\ny.txt" in l for l in lines) == 1 and
      not any(l.startswith(b"y.txt") for l in lines) and sum(b"plain.txt" in l for l in lines) == 1, repr(out))

# Terminal sequences and a forged line in an argument: escaped in the log.
forged = b"2026-12-24 05:00:00 # 0 # [E] FORGED LINE"
evil = W + b"/evil\x1b]52;c;QUJD\x07\x1b[2J\r\n" + forged + b".zip"
sample(evil, ["e.txt"])
rc, out, err = run("list", evil)
check("list of an archive whose name holds controls", rc == 0 and b"e.txt" in out, err)
logs = glob.glob(os.path.join(WORK, "log", "*.txt"))
check("the tool writes its log beside itself", len(logs) == 1, str(logs))
if logs:
    log = open(logs[0], "rb").read()
    lines = [l for l in log.split(b"\r\n") if b"FORGED" in l]
    check("the argument forges no log line", len(lines) == 1 and not lines[0].startswith(forged), repr(lines))
    check("the argument's controls are escaped in the log",
          lines and b"evil\\x1B]52;c;QUJD\\x07\\x1B[2J\\r\\n" + forged in lines[0] and b"\x1b" not in log,
          repr(lines))
    check("a byte that is no UTF-8 is shown as its value", b"lat\\xE9.zip" in log, repr(log[-400:]))


# ------------------------------------------------------------ entry names one to one
# Each entry name is its stored bytes: an argument names the entry whose bytes
# it holds, whatever the bytes decode to, and an addition stores the bytes it
# was given. Read back by Python's zipfile, which decodes a name without bit
# 11 as cp437, so that the raw bytes can be had again.

def raw_names(path):
    with zipfile.ZipFile(os.fsdecode(path)) as z:
        return [(i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437"), bool(i.flag_bits & 0x800))
                for i in z.infolist()]


def content(path, raw):
    with zipfile.ZipFile(os.fsdecode(path)) as z:
        for i in z.infolist():
            if i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437") == raw:
                return z.read(i)
    return None


def with_names(path, stored):
    """An archive of the entries (raw name, bit 11) in this order, each holding
    its name twice: written by zipfile under placeholders, the names without
    bit 11 patched in afterwards (placeholders of the same length)."""
    holders = {}
    with zipfile.ZipFile(os.fsdecode(path), "w") as z:
        for i, (n, utf8) in enumerate(stored):
            if utf8:
                z.writestr(n.decode(), n * 2)
            else:
                holders[n] = b"%0*d" % (len(n), i)
                z.writestr(holders[n].decode(), n * 2)
    data = open(path, "rb").read()
    for n, h in holders.items():
        assert data.count(h) == 2
        data = data.replace(h, n)
    open(path, "wb").write(data)


def unzip_ok(path):
    p = subprocess.run(["unzip", "-tq", path], capture_output=True)
    return p.returncode == 0, p.stdout.decode(errors="replace")


LATIN = b"caf\xe9.txt"         # an 8-bit name: decodes as "café.txt"
UTF8 = "café.txt".encode()    # the same text in UTF-8, with bit 11
BACKSLASH = b"dir\\file.txt"  # a backslash that is part of the name
FILE = os.path.join(WORK, "payload.txt")
open(FILE, "wb").write(b"added content\n")
SOURCE = W + b"/source.zip"

cases = [
    # label, the entries of the archive (raw name, bit 11), the argument, the
    # name that add --name replaces (a backslash becomes a '/' there)
    ("8-bit name beside its UTF-8 twin", [(UTF8, True), (LATIN, False)], LATIN, LATIN),
    ("UTF-8 name beside its 8-bit twin", [(LATIN, False), (UTF8, True)], UTF8, UTF8),
    ("name with a backslash beside its slash twin", [(b"dir/file.txt", False), (BACKSLASH, False)], BACKSLASH,
     b"dir/file.txt"),
]
path = W + b"/names.zip"
for label, stored, arg, added in cases:
    with_names(path, stored)
    check(f"{label}: the archive is as meant", raw_names(path) == stored, repr(raw_names(path)))
    others = [(n, u) for n, u in stored if n != arg]

    rc, out, err = run("extract", "--to", W + b"/out.bin", path, arg)
    check(f"{label}: extract", rc == 0 and open(W + b"/out.bin", "rb").read() == arg * 2, err)
    if os.path.exists(W + b"/out.bin"):
        os.remove(W + b"/out.bin")

    rc, out, err = run("check", path, arg)
    check(f"{label}: check", rc == 0, err)

    rc, out, err = run("touch", "--date", "2020-02-02 20:20:20", path, arg)
    with zipfile.ZipFile(os.fsdecode(path)) as z:
        dates = {i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437"): i.date_time for i in z.infolist()}
    check(f"{label}: touch dates that entry only", rc == 0 and dates.get(arg) == (2020, 2, 2, 20, 20, 20) and
          all(dates[n] != (2020, 2, 2, 20, 20, 20) for n, _ in others), err + repr(dates))

    if os.path.exists(SOURCE):
        os.remove(SOURCE)
    rc, out, err = run("copy", SOURCE, path, arg)
    copied = raw_names(SOURCE) if os.path.exists(SOURCE) else None
    check(f"{label}: copy takes that entry, name and bit 11 as stored",
          rc == 0 and copied == [(n, u) for n, u in stored if n == arg] and content(SOURCE, arg) == arg * 2,
          err + repr(copied))

    rc, out, err = run("add", path, FILE, "--name", arg)
    check(f"{label}: add --name replaces the entry of its name",
          rc == 0 and [n for n, _ in raw_names(path)] == [n for n, _ in stored] and
          all(content(path, n) == (b"added content\n" if n == added else n * 2) for n, _ in stored),
          err + repr(raw_names(path)))

    rc, out, err = run("remove", path, arg)
    ok, why = unzip_ok(path)
    check(f"{label}: remove takes that entry only", rc == 0 and raw_names(path) == others and ok, err + why)
    os.remove(path)

# An argument that is no UTF-8, added anew: stored as its bytes, without bit 11.
path = W + b"/added.zip"
rc, out, err = run("add", path, FILE, "--name", LATIN)
check("add --name with bytes that are no UTF-8 stores them without bit 11",
      rc == 0 and raw_names(path) == [(LATIN, False)], err + (repr(raw_names(path)) if rc == 0 else ""))
ok, why = unzip_ok(path)
check("the added 8-bit name is a sound archive", ok, why)

# A folder holding a Latin-1 file name, added with -r: the file is found and
# stored under its bytes, behind the folder's own entry.
tree = W + b"/tree"
os.mkdir(tree)
open(tree + b"/lat\xe9n.txt", "wb").write(b"latin\n")
open(tree + b"/plain.txt", "wb").write(b"plain\n")
path = W + b"/tree.zip"
rc, out, err = run("add", "-r", path, b"tree")
check("add -r adds a Latin-1 file name under its bytes",
      rc == 0 and sorted(raw_names(path)) == [(b"tree/", False), (b"tree/lat\xe9n.txt", False), (b"tree/plain.txt", False)] and
      content(path, b"tree/lat\xe9n.txt") == b"latin\n", err + (repr(raw_names(path)) if rc == 0 else ""))

shutil.rmtree(WORK, ignore_errors=True)
print("tessaloom-zip names: " + ("ok" if failed == 0 else f"{failed} failed"))
sys.exit(1 if failed else 0)
