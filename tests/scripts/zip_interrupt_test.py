#!/usr/bin/env python3
"""tessaloom-zip under the two threats an in-place editor meets in real use.

Killed: the removal of the first member of a 200 MB archive is ended with
SIGKILL at ten moments spread over its run; the next command on the archive
(a listing) recovers it, and the archive is then byte for byte the archive
before the removal or the one after it, with no journal left.

Two at once: two edits of one archive started together (a removal and an
addition, or two additions), 50 rounds each: both succeed, one waiting for the
other, and the archive holds exactly the entries both promise, accepted by
unzip -t, 7zz t and Python's zipfile.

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
WORK = tempfile.mkdtemp(prefix="zip_interrupt_test.", dir=TEST_TMP if os.path.isdir(TEST_TMP) else None)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=PRIVATE, TMPDIR=PRIVATE)

failed = 0


def check(label, condition, detail=""):
    global failed
    if not condition:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def path(name):
    return os.path.join(WORK, name)


def digest(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        while True:
            block = f.read(1 << 22)
            if not block:
                return h.hexdigest()
            h.update(block)


def tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, env=ENV)


def readers_accept(archive):
    """unzip -t, 7zz t (where installed) and Python's zipfile accept the archive; "" or the complaint."""
    u = subprocess.run(["unzip", "-tqq", archive], capture_output=True)
    if u.returncode != 0:
        return "unzip: " + u.stdout.decode(errors="replace")
    if shutil.which("7zz"):
        s = subprocess.run(["7zz", "t", archive], capture_output=True)
        if s.returncode != 0:
            return "7zz: " + s.stdout.decode(errors="replace")[-400:]
    try:
        with zipfile.ZipFile(archive) as z:
            bad = z.testzip()
        if bad is not None:
            return "zipfile: bad member " + bad
    except Exception as e:  # noqa: BLE001 - any complaint of the reader is the answer
        return "zipfile: " + repr(e)
    return ""


def killed_removal():
    member = 5 << 20
    count = 40
    archive = path("big.zip")
    block = os.urandom(member)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr("e%03d.bin" % i, bytes([i]) + block[1:])
    original = path("big.orig")
    shutil.copyfile(archive, original)
    before = digest(original)

    start = time.monotonic()
    r = tool("remove", archive, "e000.bin")
    took = time.monotonic() - start
    check("the removal runs", r.returncode == 0, r.stderr.decode(errors="replace"))
    after = digest(archive)
    print("removal of the first of %d x 5 MiB: %.0f ms" % (count, took * 1000))

    outcomes = {"before": 0, "after": 0}
    for i in range(1, 11):
        shutil.copyfile(original, archive)
        p = subprocess.Popen([TOOL, "remove", archive, "e000.bin"], env=ENV,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(took * i / 11)
        p.send_signal(signal.SIGKILL)
        p.wait()
        listed = tool("list", archive)
        now = digest(archive)
        label = "SIGKILL %d/11 into the removal" % i
        check(label + ": the next command succeeds", listed.returncode == 0, listed.stderr.decode(errors="replace"))
        check(label + ": the archive is the one before or after", now in (before, after))
        check(label + ": no journal is left", not os.path.exists(archive + "-journal"))
        if now == before:
            outcomes["before"] += 1
        elif now == after:
            outcomes["after"] += 1
    print("killed ten times: recovered %(before)d times to before, %(after)d times to after" % outcomes)
    os.unlink(original)
    os.unlink(archive)


def two_at_once():
    for kind in ("remove+add", "add+add"):
        broken = 0
        for rnd in range(50):
            archive = path("both.zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                for i in range(5):
                    z.writestr("m%d.txt" % i, ("member %d " % i) * (200 + 50 * rnd))
            expect = {"m%d.txt" % i for i in range(5)}
            first = path("first.txt")
            second = path("second.txt")
            with open(first, "wb") as f:
                f.write(os.urandom(3000 + rnd))
            with open(second, "wb") as f:
                f.write(os.urandom(2000 + rnd))
            if kind == "remove+add":
                a = [TOOL, "remove", archive, "m0.txt"]
                expect.discard("m0.txt")
            else:
                a = [TOOL, "add", archive, first, "--name", "first.txt"]
                expect.add("first.txt")
            b = [TOOL, "add", archive, second, "--name", "second.txt"]
            expect.add("second.txt")
            pa = subprocess.Popen(a, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pb = subprocess.Popen(b, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ea = pa.communicate()[1]
            eb = pb.communicate()[1]
            complaint = readers_accept(archive)
            with zipfile.ZipFile(archive) as z:
                got = set(z.namelist())
                contents_ok = complaint != "" or (
                    ("second.txt" not in got or z.read("second.txt") == open(second, "rb").read()) and
                    ("first.txt" not in got or z.read("first.txt") == open(first, "rb").read()))
            ok = pa.returncode == 0 and pb.returncode == 0 and complaint == "" and got == expect and contents_ok
            if not ok:
                broken += 1
                if broken <= 3:
                    check("%s round %d" % (kind, rnd), False,
                          "exit %d %d; %s; entries %s, expected %s; %s %s" % (
                              pa.returncode, pb.returncode, complaint, sorted(got), sorted(expect),
                              ea.decode(errors="replace"), eb.decode(errors="replace")))
        check("%s: every round whole" % kind, broken == 0, "%d of 50 rounds broken" % broken)
        print("%s: 50 rounds, %d broken" % (kind, broken))


killed_removal()
two_at_once()
shutil.rmtree(WORK)
print("failed: %d" % failed)
sys.exit(1 if failed else 0)
