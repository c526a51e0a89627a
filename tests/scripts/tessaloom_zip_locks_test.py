#!/usr/bin/env python3
"""tessaloom-zip's locks, limits and leftovers, and the causes it names.

- Lock, then look: an editor stopped right after making its journal, a
  reader started behind it, the editor resumed and killed mid-shift: the
  reader recovers the archive before it reads, so what it lists is the
  archive as it is afterwards, and no journal is left.
- Two loops of `test` do not starve an editor: it gets the archive.
- Crossed copies (A from B and B from A at the same time, 10 rounds) never
  wait for each other; a copy within one archive works.
- ulimit -f: an append and a replace that would grow the archive past the
  limit are refused with the cause, never ended by SIGXFSZ; the archive is
  untouched and the next test is fine.
- Leftovers: a killed addition's temporary archive is removed by the next
  addition; one that a live process holds, files of similar names, links and
  other users' kinds of files are left alone; a killed copy's new target
  file beside the target goes with the next copy.
- Causes: a lock held by another process, a folder where the journal cannot
  be made, a read-only archive with a pending journal, and the size limit
  each print what stood in the way and the file.

As root, the cases that need files root may not write drop the capability
to override file modes in the child (they are skipped where that cannot be
done).

Argument: the build folder (holding tessaloom-zip)."""

import ctypes
import fcntl
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

BUILD = os.path.abspath(sys.argv[1])
TOOL = os.path.join(BUILD, "tessaloom-zip")
TEST_TMP = os.path.join(BUILD, "test-tmp")
WORK = tempfile.mkdtemp(prefix="tessaloom_zip_locks_test.", dir=TEST_TMP if os.path.isdir(TEST_TMP) else None)
PRIVATE = os.path.join(WORK, "private")
os.mkdir(PRIVATE, 0o700)
# The tool's temporary files go straight into PRIVATE, where the test looks
# for them: the runtime folder, which the tool takes when no TMPDIR is named.
ENV = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
ENV["XDG_RUNTIME_DIR"] = PRIVATE
LIBC = ctypes.CDLL(None, use_errno=True)

failed = 0


def check(label, condition, detail=""):
    global failed
    if not condition:
        failed += 1
        print(f"FAIL: {label}" + (f"\n  {detail}" if detail else ""))


def path(name):
    return os.path.join(WORK, name)


def tool(*args, preexec=None, timeout=120):
    return subprocess.run([TOOL, *args], capture_output=True, env=ENV, preexec_fn=preexec, timeout=timeout)


def text(result):
    return result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")


def make_zip(name, members):
    archive = path(name)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        for member, data in members:
            z.writestr(member, data)
    return archive


def names_of(archive):
    """The members of a whole archive (Python's zipfile finds nothing wrong), else None."""
    try:
        with zipfile.ZipFile(archive) as z:
            return None if z.testzip() is not None else z.namelist()
    except (zipfile.BadZipFile, OSError, ValueError):
        return None


def read(p):
    with open(p, "rb") as f:
        return f.read()


def ofd_lock(fd, kind):
    """An open file description lock on the whole file, without waiting."""
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", kind, os.SEEK_SET, 0, 0, 0) + b"\0" * 4)


def no_mode_override():
    """For a child: file modes apply to it even as root."""
    if os.geteuid() == 0:
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if LIBC.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                raise OSError(ctypes.get_errno(), "cannot drop the capability")


def modes_apply():
    probe = path("probe")
    with open(probe, "w") as f:
        f.write("x")
    os.chmod(probe, 0o444)
    try:
        r = subprocess.run(["sh", "-c", "echo y >> " + probe], capture_output=True, preexec_fn=no_mode_override)
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        os.unlink(probe)
    return r.returncode != 0


def big_members(count, size):
    block = os.urandom(size)
    return [("m%02d.bin" % i, bytes([i]) + block[1:]) for i in range(count)]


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


def lock_then_look():
    original = make_zip("look.orig", big_members(40, 5 << 20))
    before = names_of(original)
    archive = path("look.zip")
    journal = archive + "-journal"
    # The replacement of the first member: compressed first (the lock held,
    # no journal yet), then the whole archive behind it shifts.
    source = path("look.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(12 << 20))
    caught = 0
    for rnd in range(5):
        label = "lock then look, round %d" % rnd
        shutil.copyfile(original, archive)
        editor = subprocess.Popen([TOOL, "add", "--name", "m00.bin", archive, source], env=ENV,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not locked(archive) and editor.poll() is None and time.monotonic() < deadline:
            pass
        editor.send_signal(signal.SIGSTOP)
        if os.path.exists(journal) or editor.poll() is not None:
            editor.send_signal(signal.SIGCONT)
            editor.wait()
            continue
        caught += 1
        # The reader starts while the editor holds the archive and has no journal.
        reader = subprocess.Popen([TOOL, "list", archive], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        editor.send_signal(signal.SIGCONT)
        while not os.path.exists(journal) and editor.poll() is None:
            pass
        time.sleep(0.005 * rnd)
        editor.send_signal(signal.SIGKILL)
        editor.wait()
        out, err = reader.communicate(timeout=60)
        listed = [line.split("\t")[1] for line in out.decode().splitlines() if "\t" in line]
        final = names_of(archive)
        check(label + ": the reader succeeds", reader.returncode == 0, err.decode(errors="replace"))
        check(label + ": no journal is left", not os.path.exists(journal))
        check(label + ": the archive is whole with every member", final is not None and sorted(final) == before,
              str(final)[:200])
        check(label + ": the reader listed the archive as it is", listed == final,
              "listed %d entries, the archive holds %s" % (len(listed), None if final is None else len(final)))
    check("lock then look: the editor was caught before its journal at least once", caught > 0)
    print("lock then look: %d of 5 rounds caught the editor before its journal" % caught)


def readers_do_not_starve_an_editor():
    archive = make_zip("starve.zip", big_members(40, 6 << 20))
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            tool("test", archive)

    readers = [threading.Thread(target=loop) for _ in range(2)]
    for r in readers:
        r.start()
        time.sleep(0.05)
    time.sleep(0.5)
    results = []
    for i in range(3):
        start = time.monotonic()
        r = tool("touch", "--date", "2001-02-03 04:05:0%d" % (2 * i), archive, "m05.bin")
        results.append((r.returncode, time.monotonic() - start, text(r)))
    stop.set()
    for r in readers:
        r.join()
    for i, (code, took, said) in enumerate(results):
        check("editor %d behind two test loops gets in" % i, code == 0, said)
    print("editor behind two test loops: %s s" % ", ".join("%.2f" % took for _, took, _ in results))
    check("the archive stays whole", names_of(archive) is not None)


def crossed_copies():
    a = make_zip("cross_a.zip", [("a%d.txt" % i, os.urandom(200000)) for i in range(4)])
    b = make_zip("cross_b.zip", [("b%d.txt" % i, os.urandom(200000)) for i in range(4)])
    stuck = 0
    for rnd in range(10):
        p = subprocess.Popen([TOOL, "copy", a, b, "b%d.txt" % (rnd % 4)], env=ENV, stderr=subprocess.PIPE)
        q = subprocess.Popen([TOOL, "copy", b, a, "a%d.txt" % (rnd % 4)], env=ENV, stderr=subprocess.PIPE)
        ep, eq = p.communicate(timeout=60)[1], q.communicate(timeout=60)[1]
        if p.returncode != 0 or q.returncode != 0:
            stuck += 1
            if stuck <= 2:
                check("crossed copies round %d" % rnd, False, (ep + eq).decode(errors="replace"))
    check("crossed copies: no round waits for the other", stuck == 0, "%d of 10 rounds failed" % stuck)
    check("crossed copies: A holds its own and B's entries",
          sorted(names_of(a) or []) == sorted(["a%d.txt" % i for i in range(4)] + ["b%d.txt" % i for i in range(4)]))
    check("crossed copies: B holds its own and A's entries",
          sorted(names_of(b) or []) == sorted(["a%d.txt" % i for i in range(4)] + ["b%d.txt" % i for i in range(4)]))
    before = read(a)
    r = tool("copy", a, a, "a1.txt")
    check("a copy within one archive succeeds", r.returncode == 0, text(r))
    with zipfile.ZipFile(a) as z:
        check("a copy within one archive keeps the entry", z.testzip() is None and len(z.namelist()) == 8)
    print("crossed copies: 10 rounds, %d failed; self-copy %d -> %d bytes" % (stuck, len(before), len(read(a))))


def size_limit():
    archive = make_zip("limit.zip", [("m%d.bin" % i, os.urandom(300000)) for i in range(3)])
    grow = path("grow.bin")
    with open(grow, "wb") as f:
        f.write(os.urandom(700000))
    original = read(archive)
    limit = 1200 * 1024  # above the archive (900 kB), below it with 700 kB more or 400 kB in place of 300

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    cases = [("append", ["add", "--name", "new.bin", archive, grow]),
             ("replace", ["add", "--name", "m1.bin", archive, grow])]
    for label, args in cases:
        r = tool(*args, preexec=limited)
        said = text(r)
        check("ulimit -f, %s: refused, not killed" % label, r.returncode == 1, "exit %d: %s" % (r.returncode, said))
        check("ulimit -f, %s: the cause is named" % label, "file size limit (ulimit -f)" in said and
              archive in said, said)
        check("ulimit -f, %s: the archive is untouched" % label, read(archive) == original)
        check("ulimit -f, %s: no journal is left" % label, not os.path.exists(archive + "-journal"))
        t = tool("test", archive, preexec=limited)
        check("ulimit -f, %s: the next test is fine" % label, t.returncode == 0, text(t))
    # A removal shifts and needs its journal: refused the same way.
    r = tool("remove", archive, "m0.bin", preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
    check("ulimit -f, removal: refused with the cause", r.returncode == 1 and "ulimit -f" in text(r),
          "exit %d: %s" % (r.returncode, text(r)))
    check("ulimit -f, removal: the archive is untouched", read(archive) == original)


def leftovers():
    archive = make_zip("left.zip", [("x.txt", b"x" * 1000)])
    source = path("huge.bin")
    with open(source, "wb") as f:
        for _ in range(40):
            f.write(os.urandom(4 << 20))
    # A real addition killed while its temporary archive is being written.
    p = subprocess.Popen([TOOL, "add", "--name", "huge.bin", archive, source], env=ENV, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and p.poll() is None and \
            not any("_AddFileTemp-" in n for n in os.listdir(PRIVATE)):
        time.sleep(0.001)
    time.sleep(0.05)
    p.kill()
    p.wait()
    killed = [n for n in os.listdir(PRIVATE) if n.startswith("left.zip_AddFileTemp-")]
    check("a killed addition leaves its temporary archive (the case to sweep)", len(killed) == 1, str(killed))

    # What the next addition must leave: a temporary archive that a live
    # process holds, names that are not quite ours, a link, a folder.
    held = os.path.join(PRIVATE, "other.zip_AddFileTemp-Held01")
    with open(held, "wb") as f:
        f.write(b"held")
    holder = os.open(held, os.O_RDWR)
    ofd_lock(holder, fcntl.F_WRLCK)
    keep = {
        os.path.join(PRIVATE, "left.zip_AddFileTemp-notes.txt"): b"a user's notes",
        os.path.join(PRIVATE, "left.zip_AddFileTemp-AB12"): b"short",
        path("left.zip_AddFileTemp-backup.zip"): b"a user's backup",
        path("other.zip_AddFileTemp-Abc123"): b"beside another archive",
    }
    for p_, data in keep.items():
        with open(p_, "wb") as f:
            f.write(data)
    victim = path("victim.txt")
    with open(victim, "wb") as f:
        f.write(b"not to be removed")
    link = path("left.zip_AddFileTemp-Link01")
    os.symlink(victim, link)
    folder = os.path.join(PRIVATE, "x.zip_AddFileTemp-Dir001")
    os.mkdir(folder)
    beside = path("left.zip_AddFileTemp-Old001")  # a killed addition to a missing target
    with open(beside, "wb") as f:
        f.write(b"PK" + os.urandom(1000))

    small = path("small.txt")
    with open(small, "wb") as f:
        f.write(b"small")
    r = tool("add", archive, small)
    check("the next addition succeeds", r.returncode == 0, text(r))
    for n in killed:
        check("the killed addition's temporary archive is swept", not os.path.exists(os.path.join(PRIVATE, n)))
    check("a leftover beside the target is swept", not os.path.exists(beside))
    check("a temporary archive held by a live process is left", os.path.exists(held) and read(held) == b"held")
    for p_, data in keep.items():
        check("a file of a similar name is left: " + os.path.basename(p_), os.path.exists(p_) and read(p_) == data)
    check("a link of our pattern is left", os.path.islink(link))
    check("the link's target is left", read(victim) == b"not to be removed")
    check("a folder of our pattern is left", os.path.isdir(folder))
    os.close(holder)

    # A copy to a missing target killed: its new file beside the target.
    made = path("target.zip.tlz-new-Kil001")
    with open(made, "wb") as f:
        f.write(b"PK\x05\x06" + b"\0" * 18)
    other = path("target.zip.tlz-new-long-name")
    with open(other, "wb") as f:
        f.write(b"mine")
    r = tool("copy", path("target.zip"), archive, "x.txt")
    check("the copy to a missing target succeeds", r.returncode == 0, text(r))
    check("a killed copy's new file is swept", not os.path.exists(made))
    check("a file of a similar name beside it is left", os.path.exists(other))
    check("the copy left no new file of its own", not [n for n in os.listdir(WORK) if ".tlz-new-" in n and
                                                       n != os.path.basename(other)])


def causes():
    archive = make_zip("cause.zip", [("a.txt", os.urandom(5000)), ("b.txt", os.urandom(5000))])
    # Held by another process for longer than the tool waits (10 s).
    fd = os.open(archive, os.O_RDWR)
    ofd_lock(fd, fcntl.F_RDLCK)
    r = tool("remove", archive, "a.txt", timeout=60)
    os.close(fd)
    check("lock timeout: refused", r.returncode == 1, text(r))
    check("lock timeout: the cause is named", "in use by another process: " + archive in text(r), text(r))

    if not modes_apply():
        print("skipped: file modes cannot be made to apply here (unwritable folder, read-only archive)")
        return
    # A folder where the journal cannot be made, the archive itself writable.
    locked_dir = path("readonly")
    os.mkdir(locked_dir)
    inside = os.path.join(locked_dir, "a.zip")
    shutil.copyfile(archive, inside)
    os.chmod(inside, 0o666)
    os.chmod(locked_dir, 0o555)
    original = read(inside)
    r = tool("remove", inside, "a.txt", preexec=no_mode_override)
    check("unwritable journal folder: refused", r.returncode == 1, text(r))
    check("unwritable journal folder: the journal is named with the system's reason",
          inside + "-journal" in text(r) and "Permission denied" in text(r), text(r))
    check("unwritable journal folder: the archive is untouched", read(inside) == original)
    os.chmod(locked_dir, 0o755)

    # A read-only archive with a pending journal: a reader says how to finish it.
    big = make_zip("pending.zip", big_members(40, 5 << 20))
    journal = big + "-journal"
    for _ in range(10):
        p = subprocess.Popen([TOOL, "remove", big, "m00.bin"], env=ENV, stderr=subprocess.DEVNULL)
        while not os.path.exists(journal) and p.poll() is None:
            pass
        time.sleep(0.01)
        p.kill()
        p.wait()
        if os.path.exists(journal):
            break
        make_zip("pending.zip", big_members(40, 5 << 20))
    if not os.path.exists(journal):
        check("a pending journal could be made", False)
        return
    os.chmod(big, 0o444)
    r = tool("list", big, preexec=no_mode_override)
    said = text(r)
    check("read-only archive with a pending journal: refused", r.returncode == 1, said)
    check("read-only archive with a pending journal: says how to finish it",
          "an interrupted edit waits in " + journal in said and "tessaloom-zip recover " + big in said, said)
    check("read-only archive with a pending journal: the journal stays", os.path.exists(journal))
    os.chmod(big, 0o644)
    r = tool("recover", big)
    check("with write access the recovery finishes it", r.returncode == 0 and not os.path.exists(journal), text(r))


lock_then_look()
readers_do_not_starve_an_editor()
crossed_copies()
size_limit()
leftovers()
causes()
shutil.rmtree(WORK, ignore_errors=True)
print("failed: %d" % failed)
sys.exit(1 if failed else 0)
