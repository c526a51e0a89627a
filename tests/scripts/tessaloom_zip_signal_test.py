#!/usr/bin/env python3
"""tessaloom-zip interrupted while an edit runs.

The removal of the first member of a 200 MB archive is sent SIGINT, SIGTERM,
SIGHUP or SIGQUIT once it holds the archive (its lock is seen), and a rename
of that member to a longer name (the members behind it move) SIGTERM: the edit
completes, the tool says on standard error that it was interrupted after
completing the edit, and exits with 128 + the signal's number. The archive
is then the complete "after" state: Python's zipfile lists every member but
the removed one and testzip() finds nothing wrong.

A signal before any edit ends the tool as usual, and --sync is accepted by
the edits and refused by the commands that only read.

Argument: the build folder (holding tessaloom-zip)."""

import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

BUILD = os.path.abspath(sys.argv[1])
TOOL = os.path.join(BUILD, "tessaloom-zip")
TEST_TMP = os.path.join(BUILD, "test-tmp")
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_signal_test.", dir=TEST_TMP if os.path.isdir(TEST_TMP) else None)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
ENV = dict(os.environ, XDG_RUNTIME_DIR=PRIVATE, TMPDIR=PRIVATE)

MEMBERS = 40
MEMBER_SIZE = 5 << 20

failed = 0


def check(label, condition, detail=""):
    global failed
    if not condition:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def path(name):
    return os.path.join(WORK, name)


def locked(archive):
    """True while another open file description holds a lock on the archive."""
    try:
        fd = os.open(archive, os.O_RDONLY)
    except OSError:
        return False
    try:
        query = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0) + b"\0" * 4
        answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, query)
        return struct.unpack("hhqqi", answer[:28])[0] != fcntl.F_UNLCK
    finally:
        os.close(fd)


def make_archive():
    archive = path("big.orig")
    block = os.urandom(MEMBER_SIZE)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        for i in range(MEMBERS):
            z.writestr("e%03d.bin" % i, bytes([i]) + block[1:])
    return archive


def interrupted_removals(original):
    expected = ["e%03d.bin" % i for i in range(1, MEMBERS)]
    interrupted(original, ["remove", "e000.bin"], expected, "the removal",
                (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT))


def interrupted_rename(original):
    # A longer name: every member behind the first one moves.
    expected = ["renamed/e000-longer.bin"] + ["e%03d.bin" % i for i in range(1, MEMBERS)]
    interrupted(original, ["rename", "e000.bin", "renamed/e000-longer.bin"], expected, "the rename",
                (signal.SIGTERM,))


def interrupted(original, edit, expected, what, signals):
    archive = path("big.zip")
    for sig in signals:
        label = sig.name + " during " + what
        shutil.copyfile(original, archive)
        p = subprocess.Popen([TOOL, edit[0], archive] + edit[1:], env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = False
        deadline = time.monotonic() + 5
        while p.poll() is None and time.monotonic() < deadline:
            if locked(archive):
                seen = True
                break
            time.sleep(0.0005)
        p.send_signal(sig)
        out, err = p.communicate()
        err = err.decode(errors="replace")
        check(label + ": sent while the edit held the archive", seen, "the removal ended first")
        check(label + ": exit status 128 + %d" % sig.value, p.returncode == 128 + sig.value,
              "status %d, stderr %s" % (p.returncode, err))
        check(label + ": says it completed the edit",
              "tessaloom-zip: interrupted by %s after completing the edit\n" % sig.name in err, err)
        try:
            with zipfile.ZipFile(archive) as z:
                names = z.namelist()
                bad = z.testzip()
        except Exception as e:  # noqa: BLE001 - any complaint of the reader is the answer
            names, bad = [], repr(e)
        check(label + ": the archive is the one after " + what, names == expected and bad is None,
              "entries %d, testzip %r" % (len(names), bad))
        check(label + ": no journal is left", not os.path.exists(archive + "-journal"))
    os.unlink(archive)


def outside_an_edit():
    # Reading from a terminal-less standard input that never ends: the tool
    # is still reading, not editing, so the signal ends it as usual.
    archive = path("small.zip")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("a.txt", b"a")
    r, w = os.pipe()
    p = subprocess.Popen([TOOL, "add", archive, "-", "--name", "b.txt"], env=ENV, stdin=r,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.communicate()
    os.close(w)
    check("a signal while the input is read ends the tool at once", p.returncode == -signal.SIGTERM,
          "status %d" % p.returncode)
    with zipfile.ZipFile(archive) as z:
        check("... and the archive is untouched", z.namelist() == ["a.txt"])

    for args, code in ((["remove", archive, "a.txt", "--sync"], 0),
                       (["add", archive, archive, "--name", "copy.zip", "--sync"], 0),
                       (["touch", archive, "copy.zip", "--date", "2020-01-02 03:04:06", "--sync"], 0),
                       (["rename", archive, "copy.zip", "copy2.zip", "--sync"], 0),
                       (["comment", archive, "text", "--sync"], 0),
                       (["chmod", "0644", archive, "copy2.zip", "--sync"], 0),
                       (["list", archive, "--sync"], 2),
                       (["remove", archive, "copy.zip", "--sync", "--sync"], 2)):
        q = subprocess.run([TOOL, *args], env=ENV, capture_output=True)
        check("%s: exit %d" % (" ".join(args[:1] + args[2:]), code), q.returncode == code,
              q.stderr.decode(errors="replace"))


start = time.monotonic()
ORIGINAL = make_archive()
interrupted_removals(ORIGINAL)
interrupted_rename(ORIGINAL)
outside_an_edit()
shutil.rmtree(WORK)
print("%.1f s, failed: %d" % (time.monotonic() - start, failed))
sys.exit(1 if failed else 0)
