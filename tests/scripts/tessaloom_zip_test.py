#!/usr/bin/env python3
"""tessaloom-zip driven from the shell as a user would: every command, its
output, its exit code, and what the outside readers make of the archives it
edits. Argument: the build folder (holding tessaloom-zip).

Archives that receive additions have names of their own: the temporary
archive is named after the target's file name in the per-user folder that
other tests share."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

BUILD = os.path.abspath(sys.argv[1])
TOOL = os.path.join(BUILD, "tessaloom-zip")
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_test.", dir=os.path.join(BUILD, "test-tmp")
                        if os.path.isdir(os.path.join(BUILD, "test-tmp")) else None)

passed = 0
failed = 0


def check(label, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def run(*args, stdin=b"", cwd=None):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, cwd=cwd or WORK)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def path(name):
    return os.path.join(WORK, name)


def readers_accept(archive):
    """unzip -t and Python's zipfile both accept the archive."""
    u = subprocess.run(["unzip", "-tq", archive], capture_output=True)
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
    return u.returncode == 0 and bad is None, u.stdout.decode(errors="replace") + str(bad)


def make_sample(name):
    """Three entries: deflated, stored, and a name outside ASCII."""
    p = path(name)
    with zipfile.ZipFile(p, "w") as z:
        z.writestr(zipfile.ZipInfo("alpha.txt", (2022, 9, 29, 14, 30, 58)), b"alpha " * 200,
                   compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("beta.bin", (2001, 2, 3, 4, 5, 6)), bytes(range(256)),
                   compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("caf\u00e9/men\u00fc.txt", (2010, 10, 10, 10, 10, 10)), b"menu",
                   compress_type=zipfile.ZIP_DEFLATED)
    return p


def names(archive):
    with zipfile.ZipFile(archive) as z:
        return [i.filename for i in z.infolist()]


def content(archive, name):
    with zipfile.ZipFile(archive) as z:
        return z.read(name)


def status_line(code, text):
    return f"tessaloom-zip: {text} ({code})"


# ----------------------------------------------------------------- usage
rc, out, err = run("--help")
check("--help exits 0 with the usage on stdout", rc == 0 and b"usage: tessaloom-zip" in out and err == "")
usage_cases = [
    ("no arguments", []),
    ("unknown command", ["frobnicate", "a.zip"]),
    ("too few arguments", ["remove", "a.zip"]),
    ("too many arguments", ["list", "a.zip", "b.zip"]),
    ("unknown option", ["list", "a.zip", "--force"]),
    ("option of another command", ["list", "a.zip", "--name", "x"]),
    ("option without value", ["add", "a.zip", "f", "--name"]),
    ("not a date", ["add", "a.zip", "f", "--date", "2022-13-01 00:00:00"]),
    ("date without time", ["touch", "a.zip", "e", "--date", "2022-01-01"]),
    ("utf8 neither on nor off", ["touch", "a.zip", "e", "--utf8", "yes"]),
]
for label, args in usage_cases:
    rc, out, err = run(*args)
    check(f"usage error: {label}", rc == 2 and "usage: tessaloom-zip" in err and out == b"", f"rc={rc} err={err}")

# ----------------------------------------------------------------- list
sample = make_sample("sample.zip")
rc, out, err = run("list", sample)
expected = []
with zipfile.ZipFile(sample) as z:
    for n, i in enumerate(z.infolist(), 1):
        expected.append("%d\t%s\t%d\t%d\t%04d-%02d-%02d %02d:%02d:%02d\t%08X" %
                        ((n, i.filename, i.compress_size, i.file_size) + i.date_time + (i.CRC,)))
check("list prints one tab-separated line per entry", rc == 0 and out.decode().splitlines() == expected,
      out.decode() + "\n--- expected\n" + "\n".join(expected))

# An entry whose DOS date is 0 shows "-".
nodate = path("nodate.zip")
shutil.copy(sample, nodate)
data = bytearray(open(nodate, "rb").read())
cd = data.find(b"PK\x01\x02")
data[cd + 12:cd + 16] = b"\0\0\0\0"
open(nodate, "wb").write(data)
rc, out, err = run("list", nodate)
check("list shows - for an invalid date", rc == 0 and out.decode().splitlines()[0].split("\t")[4] == "-", out)

open(path("not-a-zip.txt"), "wb").write(b"just text\n")
for label, target, code, text in [
    ("missing archive", "missing.zip", -1402, "ZIP ERR READ FILE"),
    ("not an archive", "not-a-zip.txt", -1401, "ZIP ERR INVALID"),
]:
    rc, out, err = run("list", path(target))
    check(f"list of a {label} fails", rc == 1 and status_line(code, text) in err and out == b"", err)

# ----------------------------------------------------------------- check
rc, out, err = run("check", sample)
check("check of an archive", rc == 0 and out == b"ZIP OK\n", out + err.encode())
rc, out, err = run("check", sample, "ALPHA.TXT")
check("check of an entry, without regard to case", rc == 0 and out == b"ZIP OK\n", out + err.encode())
rc, out, err = run("check", sample, "gamma.txt")
check("check of a missing entry", rc == 1 and status_line(-1410, "ZIP ERR ENTRY NOT FOUND") in err, err)

# ----------------------------------------------------------------- remove
target = path("remove.zip")
shutil.copy(sample, target)
inode = os.stat(target).st_ino
before = open(target, "rb").read()
rc, out, err = run("remove", target, "gamma.txt")
check("remove of a missing entry fails and changes nothing",
      rc == 1 and status_line(-1410, "ZIP ERR ENTRY NOT FOUND") in err and open(target, "rb").read() == before, err)
rc, out, err = run("remove", target, "beta.bin")
ok, why = readers_accept(target)
check("remove cuts the entry in place", rc == 0 and names(target) == ["alpha.txt", "caf\u00e9/men\u00fc.txt"] and
      os.stat(target).st_ino == inode and ok, err + why)
check("remove leaves the other entries' content", content(target, "caf\u00e9/men\u00fc.txt") == b"menu")
rc, out, err = run("remove", path("absent.zip"), "x")
check("remove on a missing archive creates nothing", rc == 1 and not os.path.exists(path("absent.zip")) and
      status_line(-1402, "ZIP ERR READ FILE") in err, err)

# ----------------------------------------------------------------- add
target = path("cli-add.zip")
open(path("notes.txt"), "wb").write(b"notes " * 1000)
rc, out, err = run("add", target, path("notes.txt"))
check("add to a missing archive creates it, named after the file", rc == 0 and names(target) == ["notes.txt"] and
      content(target, "notes.txt") == b"notes " * 1000, err)
os.makedirs(path("sub"), exist_ok=True)
open(path("sub/rel.txt"), "wb").write(b"relative")
rc, out, err = run("add", "cli-add.zip", "sub/rel.txt", "--name", "dir\\rel.txt", "--date", "2019-07-08 09:10:11")
listing = run("list", target)[1].decode().splitlines()
check("add takes relative paths, --name with backslash and --date", rc == 0 and
      listing[1].split("\t")[1:2] == ["dir/rel.txt"] and listing[1].split("\t")[4] == "2019-07-08 09:10:10",
      err + "\n".join(listing))
rc, out, err = run("add", target, "-", "--name", "\u00fcber.txt", stdin=b"from standard input")
with zipfile.ZipFile(target) as z:
    info = z.getinfo("\u00fcber.txt")
check("add - reads standard input; a name outside ASCII gets the UTF-8 flag",
      rc == 0 and content(target, "\u00fcber.txt") == b"from standard input" and info.flag_bits & 0x800, err)
rc, out, err = run("add", target, "-", "--name", "empty.txt", stdin=b"")
check("add - with empty standard input adds an empty entry", rc == 0 and content(target, "empty.txt") == b"", err)
inode = os.stat(target).st_ino
rc, out, err = run("add", target, "-", "--name", "NOTES.TXT", stdin=b"replaced")
check("add replaces an entry of the same name in its place, in place",
      rc == 0 and names(target)[0] == "NOTES.TXT" and content(target, "NOTES.TXT") == b"replaced" and
      len(names(target)) == 4 and os.stat(target).st_ino == inode, err + str(names(target)))
ok, why = readers_accept(target)
check("the added-to archive passes the readers", ok, why)
rc, out, err = run("add", target, path("no-such-file"))
check("add of a missing file fails", rc == 1 and status_line(-1411, "ZIP ERR ADDELEMENT") in err, err)
open(path("cli-empty.zip"), "wb").write(b"")
rc, out, err = run("add", path("cli-empty.zip"), path("notes.txt"))
check("add to an empty file makes it an archive", rc == 0 and names(path("cli-empty.zip")) == ["notes.txt"], err)

# ----------------------------------------------------------------- copy
target = path("copy.zip")
shutil.copy(sample, target)
other = path("other.zip")
with zipfile.ZipFile(other, "w") as z:
    z.writestr("BETA.BIN", b"a much longer replacement " * 50, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("new.txt", b"appended", compress_type=zipfile.ZIP_STORED)
rc, out, err = run("copy", target, other, "new.txt")
check("copy appends an entry the target lacks", rc == 0 and names(target)[-1] == "new.txt" and
      content(target, "new.txt") == b"appended", err)
rc, out, err = run("copy", target, other, "beta.bin")
check("copy replaces an entry of the same name", rc == 0 and names(target)[1] == "BETA.BIN" and
      content(target, "BETA.BIN") == b"a much longer replacement " * 50 and len(names(target)) == 4, err)
ok, why = readers_accept(target)
check("the copied-into archive passes the readers", ok, why)
before = open(target, "rb").read()
rc, out, err = run("copy", target, other, "missing.txt")
check("copy of an entry the source lacks fails and changes nothing",
      rc == 1 and status_line(-1410, "ZIP ERR ENTRY NOT FOUND") in err and open(target, "rb").read() == before, err)

# ----------------------------------------------------------------- touch
target = path("touch.zip")
shutil.copy(sample, target)
rc, out, err = run("touch", target, "beta.bin", "--date", "1999-12-31 23:59:58", "--utf8", "on")
with zipfile.ZipFile(target) as z:
    info = z.getinfo("beta.bin")
check("touch sets date and UTF-8 flag", rc == 0 and info.date_time == (1999, 12, 31, 23, 59, 58) and
      info.flag_bits & 0x800, err)
rc, out, err = run("touch", target, "beta.bin", "--utf8", "off")
with zipfile.ZipFile(target) as z:
    info = z.getinfo("beta.bin")
check("touch without --date takes the current time; --utf8 off clears the flag",
      rc == 0 and info.date_time[0] == time.localtime().tm_year and not info.flag_bits & 0x800, err)
check("touch keeps the archive readable", readers_accept(target)[0])
rc, out, err = run("touch", target, "nothing.txt")
check("touch of a missing entry fails", rc == 1 and status_line(-1410, "ZIP ERR ENTRY NOT FOUND") in err, err)

# ----------------------------------------------------------------- extract
rc, out, err = run("extract", sample, "alpha.txt")
check("extract of a deflated entry to standard output", rc == 0 and out == b"alpha " * 200, err)
rc, out, err = run("extract", sample, "beta.bin")
check("extract of a stored entry to standard output", rc == 0 and out == bytes(range(256)), err)
open(path("out.bin"), "wb").write(b"x" * 5000)
rc, out, err = run("extract", sample, "caf\u00e9/men\u00fc.txt", path("out.bin"))
check("extract to a file replaces its whole content", rc == 0 and out == b"" and
      open(path("out.bin"), "rb").read() == b"menu", err)
rc, out, err = run("extract", sample, "nothing")
check("extract of a missing entry", rc == 1 and status_line(-1410, "ZIP ERR ENTRY NOT FOUND") in err, err)

bad = path("badcrc.zip")
with zipfile.ZipFile(bad, "w") as z:
    z.writestr("s.txt", b"stored text", compress_type=zipfile.ZIP_STORED)
data = bytearray(open(bad, "rb").read())
data[30 + 5] ^= 0x01  # one bit of the stored data
open(bad, "wb").write(data)
rc, out, err = run("extract", bad, "s.txt")
check("extract refuses data whose CRC-32 does not match", rc == 1 and "CRC-32" in err and
      status_line(-1401, "ZIP ERR INVALID") in err and out == b"", err)
bz = path("bzip2.zip")
with zipfile.ZipFile(bz, "w") as z:
    z.writestr("b.txt", b"bzip2 " * 100, compress_type=zipfile.ZIP_BZIP2)
rc, out, err = run("extract", bz, "b.txt")
check("extract refuses a method other than stored and deflated",
      rc == 1 and "compression method 12" in err and status_line(-1401, "ZIP ERR INVALID") in err, err)

shutil.rmtree(WORK, ignore_errors=True)
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
