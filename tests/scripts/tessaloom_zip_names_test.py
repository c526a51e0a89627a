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

shutil.rmtree(WORK, ignore_errors=True)
print("tessaloom-zip names: " + ("ok" if failed == 0 else f"{failed} failed"))
sys.exit(1 if failed else 0)
