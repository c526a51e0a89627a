#!/usr/bin/env python3
"""tessaloom-zip edits of many names at once.

All or nothing: a removal or an addition naming something that is not there
(an entry, a file) fails before anything is written, and the archive stays
byte for byte as it was. Duplicated names: a removal takes every entry of
the name, a replace leaves exactly one, the new one (Python's zipfile and
unzip -p agree). Killed: a removal of many names and an `add -r` of a folder
of many small files, ended with SIGKILL at moments spread over their run,
leave (after the next command's recovery) the archive before or the one
after, never anything between, with no journal left.

Argument: the build folder (holding tessaloom-zip)."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

BUILD = os.path.abspath(sys.argv[1])
TOOL = os.path.join(BUILD, "tessaloom-zip")
TEST_TMP = os.path.join(BUILD, "test-tmp")
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_batch_test.", dir=TEST_TMP if os.path.isdir(TEST_TMP) else None)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=PRIVATE, TMPDIR=PRIVATE)
DATE = "2022-09-29 14:30:58"

failed = 0


def check(label, condition, detail=""):
    global failed
    if not condition:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def path(name):
    return os.path.join(WORK, name)


def tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, env=ENV, cwd=WORK)


def digest(p):
    with open(p, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def contents(archive):
    with zipfile.ZipFile(archive) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()]


def unzip_p(archive, name):
    return subprocess.run(["unzip", "-p", archive, name], capture_output=True)


# All or nothing.
sample = path("p.zip")
with zipfile.ZipFile(sample, "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("a.txt", "b.txt", "c.txt"):
        z.writestr(n, n * 50)
was = digest(sample)
for label, args in (
    ("remove of a missing entry among others", ("remove", sample, "a.txt", "nosuch.txt", "c.txt")),
    ("add of a missing file among others", ("add", sample, "f1.txt", "nosuch.txt")),
):
    with open(path("f1.txt"), "w") as f:
        f.write("one")
    r = tool(*args)
    check(label + ": exit 1", r.returncode == 1, r.stderr.decode(errors="replace"))
    check(label + ": the archive is unchanged", digest(sample) == was)
    check(label + ": the missing one is named", b"nosuch.txt" in r.stderr, r.stderr.decode(errors="replace"))

# A file that cannot be read is found when it is opened for compression,
# after the others have been compressed: still nothing is written, every
# such file is named once, and no temporary archive is left, beside a
# target to be made or in the private folder. Root reads every file.
if os.geteuid() != 0:
    locked = path("locked")
    os.mkdir(locked)
    for n in ("a.txt", "b.txt", "c.txt", "d.txt"):
        with open(os.path.join(locked, n), "w") as f:
            f.write(n * 20)
    for n in ("b.txt", "d.txt"):
        os.chmod(os.path.join(locked, n), 0)
    made = path("made.zip")
    for label, target in (("into an archive", sample), ("into a new archive", made)):
        r = tool("add", target, "-r", locked)
        err = r.stderr.decode(errors="replace")
        check("add -r of unreadable files %s: exit 1" % label, r.returncode == 1, err)
        check("add -r of unreadable files %s: each is named once" % label,
              err.count("b.txt: cannot add: Permission denied") == 1 and
              err.count("d.txt: cannot add: Permission denied") == 1 and "a.txt" not in err and
              "adding the files" not in err, err)
        if target == sample:
            check("add -r of unreadable files into an archive: it is unchanged", digest(sample) == was)
        else:
            check("add -r of unreadable files into a new archive: none is made", not os.path.exists(made))
        left = [n for n in os.listdir(WORK) + os.listdir(PRIVATE) if "_AddFileTemp-" in n]
        check("add -r of unreadable files %s: no temporary archive is left" % label, not left, repr(left))
    for n in ("b.txt", "d.txt"):
        os.chmod(os.path.join(locked, n), 0o644)
else:
    print("skipped: unreadable files (root reads every file)")

# Duplicated names.
dup = path("dup.zip")
with zipfile.ZipFile(dup, "w", zipfile.ZIP_DEFLATED) as z:
    import warnings

    warnings.simplefilter("ignore")
    for n, d in (("a.txt", b"1"), ("d.txt", b"old one"), ("b.txt", b"2"), ("d.txt", b"old two"), ("c.txt", b"3")):
        z.writestr(n, d)
shutil.copyfile(dup, path("dup2.zip"))
r = tool("remove", dup, "d.txt")
check("remove of a duplicated name succeeds", r.returncode == 0, r.stderr.decode(errors="replace"))
check("remove takes every entry of the name", contents(dup) == [("a.txt", b"1"), ("b.txt", b"2"), ("c.txt", b"3")],
      repr(contents(dup)))
check("unzip finds no entry of the name", unzip_p(dup, "d.txt").returncode != 0)

with open(path("d.txt"), "wb") as f:
    f.write(b"the new one")
r = tool("add", path("dup2.zip"), "d.txt")
check("replace of a duplicated name succeeds", r.returncode == 0, r.stderr.decode(errors="replace"))
got = contents(path("dup2.zip"))
check("a replace leaves exactly one entry of the name, the new one, in the first one's place",
      got == [("a.txt", b"1"), ("d.txt", b"the new one"), ("b.txt", b"2"), ("c.txt", b"3")], repr(got))
p = unzip_p(path("dup2.zip"), "d.txt")
check("unzip -p returns the new data", p.returncode == 0 and p.stdout == b"the new one", repr(p.stdout))


def killed(label, make, args, rounds=10):
    """`make` writes the archive; the edit `args` is killed at `rounds` moments."""
    archive = path("k.zip")
    make(archive)
    original = path("k.orig")
    shutil.copyfile(archive, original)
    before = digest(original)
    start = time.monotonic()
    r = tool(*args)
    took = time.monotonic() - start
    check(label + ": runs", r.returncode == 0, r.stderr.decode(errors="replace"))
    after = digest(archive)
    check(label + ": changes the archive", after != before)
    outcomes = {"before": 0, "after": 0}
    for i in range(1, rounds + 1):
        shutil.copyfile(original, archive)
        p = subprocess.Popen([TOOL, *args], env=ENV, cwd=WORK, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(took * i / (rounds + 1))
        p.send_signal(signal.SIGKILL)
        p.wait()
        listed = tool("list", archive)
        now = digest(archive)
        at = "%s: SIGKILL %d/%d into it" % (label, i, rounds + 1)
        check(at + ": the next command succeeds", listed.returncode == 0, listed.stderr.decode(errors="replace"))
        check(at + ": the archive is the one before or after", now in (before, after))
        check(at + ": no journal is left", not os.path.exists(archive + "-journal"))
        outcomes["before" if now == before else "after" if now == after else "between"] = 1 + outcomes.get(
            "before" if now == before else "after" if now == after else "between", 0)
    print("%s (%.0f ms): killed %d times, %s" % (label, took * 1000, rounds, outcomes))
    os.unlink(original)
    os.unlink(archive)


def many_members(archive):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(3000):
            z.writestr("m%04d.txt" % i, os.urandom(600) + b"x" * 400)


killed("remove of 40 names", many_members,
       ["remove", path("k.zip")] + ["m%04d.txt" % i for i in range(0, 3000, 75)])

folder = path("tree")
os.mkdir(folder)
for d in range(20):
    os.mkdir(os.path.join(folder, "d%02d" % d))
    for i in range(100):
        with open(os.path.join(folder, "d%02d" % d, "f%03d.txt" % i), "wb") as f:
            f.write(os.urandom(64) + b"y" * 200)
killed("add -r of 2,000 files", many_members, ["add", "-r", "--date", DATE, path("k.zip"), "tree"])

shutil.rmtree(WORK)
sys.exit(1 if failed else 0)
