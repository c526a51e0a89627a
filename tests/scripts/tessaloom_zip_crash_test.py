#!/usr/bin/env python3
"""tessaloom-zip's edits ended at every write, then recovered by the next command.

Each edit (removals, additions, replacements, a copy, touches, renames,
comments, a mode change) runs in a test
build of the tool (tessaloom_zip_crash) whose file layer ends the process,
without any clean-up, right after its K-th write, truncation or reservation
(TL_CRASH_AT_WRITE=K; with ",torn" that write moves only half its bytes),
for K = 1, 2, ... until the edit completes. After each end the tool itself
lists the archive, which completes or undoes the edit, and the archive must
then be byte for byte the one before the edit or the one after it, with no
journal left, and accepted by unzip -t.

Arguments: the build folder (holding tessaloom-zip and tessaloom_zip_crash),
and for a Windows build the program that runs them (Wine), in the prefix
WINEPREFIX names."""

import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

BUILD = os.path.abspath(sys.argv[1])
WINE = sys.argv[2] if len(sys.argv) > 2 else None
SUFFIX = ".exe" if WINE else ""
TOOL = [WINE] if WINE else []
CRASHED = 77
DATE = (2022, 9, 29, 14, 30, 58)
TEST_TMP = os.path.join(BUILD, "test-tmp")
os.makedirs(TEST_TMP, exist_ok=True)
ROOT = tempfile.mkdtemp(prefix="tessaloom_zip_crash_test.", dir=TEST_TMP)


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def members(folder):
    """a.txt (text, deflated), b.bin (noise, stored), c.txt (text, deflated)."""
    return {
        "a.txt": b"".join(b"line %d of a\n" % i for i in range(300)),
        "b.bin": noise(2500, 2),
        "c.txt": b"".join(b"line %d of c\n" % i for i in range(200)),
    }


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = zipfile.ZIP_STORED if name.endswith(".bin") else zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def files_for_additions(folder):
    write(os.path.join(folder, "new.bin"), noise(6000, 3))
    write(os.path.join(folder, "dir", "x.txt"), b"x" * 3000)
    write(os.path.join(folder, "dir", "y.bin"), noise(1200, 4))
    write(os.path.join(folder, "dir", "z.txt"), b"z" * 10)
    write(os.path.join(folder, "a.txt"), noise(9000, 5))  # replaces a.txt by a larger one
    write(os.path.join(folder, "b.bin"), noise(300, 6))  # replaces b.bin by a smaller one
    make(os.path.join(folder, "s.zip"), {"s.bin": noise(2500, 7)})
    for name in ("new.bin", "dir/x.txt", "dir/y.bin", "dir/z.txt", "a.txt", "b.bin"):
        t = 1600000000
        os.utime(os.path.join(folder, name), (t, t))


EDITS = [
    ("remove the first", ["remove", "t.zip", "a.txt"]),
    ("remove the middle", ["remove", "t.zip", "b.bin"]),
    ("remove the last", ["remove", "t.zip", "c.txt"]),
    ("remove two apart", ["remove", "t.zip", "a.txt", "c.txt"]),
    ("add one", ["add", "t.zip", "new.bin"]),
    ("add a folder", ["add", "t.zip", "-r", "dir"]),
    ("replace by a larger", ["add", "t.zip", "a.txt"]),
    ("replace by a smaller", ["add", "t.zip", "b.bin"]),
    ("copy an entry in", ["copy", "t.zip", "s.zip", "s.bin"]),
    ("touch the date", ["touch", "t.zip", "b.bin", "--date", "2001-01-01 00:00:00"]),
    ("touch the UTF-8 flag", ["touch", "t.zip", "c.txt", "--utf8", "on"]),
    ("rename to a longer name", ["rename", "t.zip", "a.txt", "a-longer-name.txt"]),
    ("rename to a shorter name", ["rename", "t.zip", "b.bin", "b"]),
    ("comment the archive", ["comment", "t.zip", "a comment of the archive"]),
    ("comment an entry", ["comment", "t.zip", "an entry's comment", "--entry", "b.bin"]),
    ("chmod", ["chmod", "0755", "t.zip", "a.txt", "c.txt"]),
]


def run(program, args, folder, crash_at=None):
    env = dict(os.environ, TZ="UTC")
    env.pop("TL_CRASH_AT_WRITE", None)
    if crash_at is not None:
        env["TL_CRASH_AT_WRITE"] = crash_at
    if not WINE:
        private = os.path.join(folder, ".private")
        os.makedirs(private, mode=0o700, exist_ok=True)
        env.update(XDG_RUNTIME_DIR=private, TMPDIR=private)
    command = TOOL + [os.path.join(BUILD, program + SUFFIX)] + args
    return subprocess.run(command, cwd=folder, env=env, capture_output=True, timeout=120)


def unzip_accepts(path):
    r = subprocess.run(["unzip", "-tqq", path], capture_output=True)
    return r.returncode == 0, r.stdout.decode(errors="replace")


def one_edit(label, args):
    """Runs one edit at every crash point; (label, problems, summary line)."""
    folder = tempfile.mkdtemp(prefix="edit.", dir=ROOT)
    files_for_additions(folder)
    archive = os.path.join(folder, "t.zip")
    make(archive, members(folder))
    before = open(archive, "rb").read()
    done = run("tessaloom-zip", args, folder)
    if done.returncode != 0:
        return label, ["the edit fails without a crash: " + done.stderr.decode(errors="replace")], ""
    after = open(archive, "rb").read()
    ok, said = unzip_accepts(archive)
    if before == after or not ok:
        return label, ["the edit changes nothing or unzip -t refuses its archive: " + said], ""
    problems = []
    counts = []
    for torn in (False, True):
        befores = afters = 0
        k = 1
        while k < 2000:
            write(archive, before)
            crashed = run("tessaloom_zip_crash", args, folder, "%d%s" % (k, ",torn" if torn else ""))
            where = "%s, end at write %d%s" % (label, k, " (torn)" if torn else "")
            if crashed.returncode not in (0, CRASHED):
                # Under Wine a program now and then ends at its start with
                # status 1 and nothing on standard output or error: said,
                # and the same end tried again.
                print("%s: exit %d (%r %r), run again" % (where, crashed.returncode, crashed.stdout[-200:],
                                                         crashed.stderr[-200:]))
                write(archive, before)
                crashed = run("tessaloom_zip_crash", args, folder, "%d%s" % (k, ",torn" if torn else ""))
            if crashed.returncode == 0:
                break
            if crashed.returncode != CRASHED:
                problems.append("%s: exit %d: %s" % (where, crashed.returncode,
                                                     crashed.stderr.decode(errors="replace")))
                break
            listed = run("tessaloom-zip", ["list", "t.zip"], folder)
            if WINE and listed.returncode == 1 and not listed.stdout and not listed.stderr:
                # The same start that Wine now and then fails (about once in
                # a few thousand): a listing that fails says why, this one
                # never ran. Said, and listed again.
                print("%s: the listing ended at its start (exit 1, nothing said), run again" % where)
                listed = run("tessaloom-zip", ["list", "t.zip"], folder)
            now = open(archive, "rb").read()
            if listed.returncode != 0:
                problems.append("%s: the listing after it fails (exit %d): %s" % (where, listed.returncode,
                                                                              listed.stderr.decode(errors="replace")))
            if now not in (before, after):
                problems.append("%s: the archive is neither the one before nor the one after" % where)
            elif now == before:
                befores += 1
            else:
                afters += 1
            if os.path.lexists(archive + "-journal"):
                problems.append("%s: the journal is left" % where)
            ok, said = unzip_accepts(archive)
            if not ok:
                problems.append("%s: unzip -t refuses the archive: %s" % (where, said))
            if problems:
                break
            k += 1
        counts.append("%d writes%s: %d to before, %d to after" % (k - 1, " torn" if torn else "", befores, afters))
        if problems:
            break
    return label, problems, "; ".join(counts)


def main():
    failed = 0
    if WINE:
        # Wine's server and background programs started before the first
        # edit, so that their first words land in no edit's output.
        subprocess.run([WINE, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for label, problems, summary in pool.map(lambda e: one_edit(*e), EDITS):
            if problems:
                failed += 1
                print("FAIL %s\n  %s" % (label, "\n  ".join(problems[:5])))
            else:
                print("%s: %s" % (label, summary))
    print("%d of %d edits recovered at every write" % (len(EDITS) - failed, len(EDITS)))
    if not failed:
        shutil.rmtree(ROOT, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
