#!/usr/bin/env python3
"""The console rooms on Windows, through a terminal: runs the probe
(tests/windows/platform_console_windows_probe.cc) under Wine on a
pseudo-terminal, types its keys and compares what it reports.

Usage: platform_console_windows_test.py PROBE.exe [WINE]
WINEPREFIX is taken from the environment, or made below the probe's folder.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from wine_pty import WinePty

PROBE = os.path.abspath(sys.argv[1])
WINE = sys.argv[2] if len(sys.argv) > 2 else "wine"
ENV = dict(os.environ, WINEDEBUG="-all")
ENV.setdefault("WINEPREFIX", os.path.join(os.path.dirname(PROBE), "wineprefix"))
failures = []


def Run(*args):
    """The probe on a pseudo-terminal."""
    return WinePty([WINE, PROBE, *args], ENV)


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "\n     " + detail))
    if not ok:
        failures.append(name)


def report(run, tag):
    m = run.read_until(rb"<" + tag + rb" ([^>]*)>")
    return m.group(1).decode() if m else None


# Title: Wine's console sets it with the terminal's title sequence.
run = Run("title")
run.read_until(rb"<TITLE>")
run.finish()
check("title", b"\x1b]0;Tessaloom probe\x07" in run.out, repr(run.out[-300:]))

# Buffer, window, cursor, moves and colours.
run = Run("screen")
got = report(run, b"SCREEN")
run.finish()
fields = dict(kv.split("=") for kv in got.split()) if got else {}
want = {"sized": "1", "columns": "80", "window": "80", "got": "1", "column": "3", "moved": "1", "after": "10",
        "same-row": "1", "outside": "0", "update": "11", "set": str(12 + 16 * 1), "refused": str(12 + 16),
        "restored": "1", "width": "80"}
check("screen", fields == want, f"got {fields}\n     want {want}")
check("colours reach the terminal", b"red" in run.out and re.search(rb"\x1b\[[0-9;]*m", run.out) is not None,
      repr(run.out[-300:]))

# Key events: d, ESC, Backspace, Left, Delete, a character outside the BMP
# (one key of two code units), ENTER.
run = Run("keys")
run.read_until(rb"<READY>")
run.type(b"d", b"\x1b", b"\x7f", b"\x1b[D", b"\x1b[3~", "\U0001F600".encode(), b"\r")
got = report(run, b"KEYS")
run.finish()
want = "0064/68 001B/27 0008/8 -/37 -/46 D83D.DE00/0 000D/13"
check("key events", got == want, f"got {got!r}\n     want {want!r}")

# A line from the console, without its line end.
run = Run("line")
run.read_until(rb"<READY>")
run.type("h\u00e9llo".encode(), b"\r")
got = report(run, b"LINE")
run.finish()
want = "0068.00E9.006C.006C.006F"
check("console line", got == want, f"got {got!r}\n     want {want!r}")

# The restricted input: the drive prompt's cases, and edits in a wider field.
cases = [
    ("d then ENTER", "1", [b"d", b"\r"], "d"),
    ("d, e, ENTER keeps d", "1", [b"d", b"e", b"\r"], "d"),
    ("d, Backspace, e, ENTER", "1", [b"d", b"\x7f", b"e", b"\r"], "e"),
    ("ESC after a letter", "1", [b"d", b"\x1b"], ""),
    ("upper case and digits dropped", "1", [b"D", b"7", b"\r"], ""),
    ("a b c Left Left x", "5", [b"a", b"b", b"c", b"\x1b[D", b"\x1b[D", b"x", b"\r"], "axc"),
    ("a b c Left Left Delete", "5", [b"a", b"b", b"c", b"\x1b[D", b"\x1b[D", b"\x1b[3~", b"\r"], "ac"),
]
for name, width, keys, want in cases:
    run = Run("restricted", width)
    run.read_until(rb"<READY>")
    run.read_until(rb"FIELD:")
    run.type(*keys)
    got = report(run, b"RESULT")
    run.finish()
    check("restricted input: " + name, got is not None and got.rstrip() == want and got == want,
          f"got {got!r}, want {want!r}")

# A standard input that is a pipe: keys as typed, a line, then ESC at its end;
# all at once, and with the writer late, so that the polls find nothing first.
want = "0061/65 0062/66 000D/13 LINE 0068.0065.006C.006C.006F AFTER 001B/27 001B/27 ENDED yes"
for name, delay in (("at once", 0), ("late", 1.0)):
    proc = subprocess.Popen([WINE, PROBE, "piped"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=ENV)
    time.sleep(delay)
    out, _ = proc.communicate(b"ab\rhello\n", timeout=60)
    m = re.search(rb"<PIPED ([^>]*)>", out)
    got = m.group(1).decode() if m else None
    check("piped input " + name, got == want, f"got {got!r}\n     want {want!r}")
proc = subprocess.run([WINE, PROBE, "piped"], stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=60)
m = re.search(rb"<PIPED ([^>]*)>", proc.stdout)
got = m.group(1).decode() if m else None
want = "001B/27 001B/27 001B/27 LINE - AFTER 001B/27 001B/27 ENDED yes"
check("empty input ends in ESC", got == want, f"got {got!r}\n     want {want!r}")

# Ctrl+C inside a hold is taken and remembered; after the hold it ends the process.
run = Run("hold")
inside = report(run, b"INSIDE")
held = report(run, b"HELD")
code = run.finish()
check("Ctrl+C inside a hold", inside == "held=0" and held == "2 SIGINT", f"inside {inside!r} held {held!r}")
check("Ctrl+C after the hold ends the process", b"NOT ENDED" not in run.out and code is not None,
      f"code {code} {run.out[-200:]!r}")

# The close event (delivered by the probe itself: Wine does not make one of a
# terminal that goes away). The handler runs and the default handling ends
# the process; a handler that never returns is cut off at the bound; a
# handler that needs the lock of a thread printing to a pipe nobody reads
# gets it, because that print gives up.
EXIT_CONTROL_C = 0xC000013A & 0xFF  # STATUS_CONTROL_C_EXIT, as Wine hands it to the shell
with tempfile.TemporaryDirectory() as folder:
    for how, want in (("plain", "closed returned"), ("hang", "closed"), ("lock", "closed returned")):
        mark = os.path.join(folder, how + ".txt")
        args = ("close", "Z:" + mark.replace("/", "\\"), how)
        if how == "lock":
            proc = subprocess.Popen([WINE, PROBE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=ENV)
            try:
                code = proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = None
            proc.stdout.close()
        else:
            run = Run(*args)
            code = run.finish(60)
        got = open(mark).read().strip() if os.path.exists(mark) else None
        check("close event: " + how, got == want and code == EXIT_CONTROL_C, f"mark {got!r}, exit code {code}")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all passed")
