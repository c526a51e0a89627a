#!/usr/bin/env python3
"""Runs the command cases of tessaloom-zip in tests/zip_cases/*.case.

A case is a few lines, each a keyword and its text:

  # what the case shows            (comments)
  setup EXPR      a Python expression run before the tool (the helpers below
                  make archives and files in the case's own folder)
  run ARGS        the tool's arguments, split as a shell would (shlex)
  run-args EXPR   the same as a Python list, for names a shell line cannot hold
  stdin EXPR      standard input (bytes or text), else none
  stdout LINE     a line of standard output; all of them, in order
  stdout-bytes EXPR  the whole standard output as bytes
  stdout-re RE    instead of stdout: a regular expression the line must match
  stdout-any      standard output is not compared
  stderr LINE     a line of standard error; all of them, in order
  stderr-re RE    instead of stderr: a regular expression the line must match
  tty             standard error is a pseudo-terminal; its lines are what a
                  person sees (the text after the last carriage return)
  tz ZONE         the time zone of the tool and of the helpers (else UTC)
  exit N          the exit status
  check EXPR      a Python expression that must be true afterwards
  posix WHY       the case needs POSIX (file modes, links, FIFOs, devices,
                  signals, a pseudo-terminal): left out on Windows, saying why
  windows WHY     the case needs Windows (its paths): left out elsewhere

Each case runs in a fresh folder below the build folder, which is also the
working folder of the tool; XDG_RUNTIME_DIR and TMPDIR point to a 0700 folder
of the case, so nothing lands in the user's own temporary folder.

Arguments: the build folder (holding tessaloom-zip), and for a Windows build
the program that runs it (Wine): tessaloom-zip.exe of the build folder then
runs through it, in the Wine prefix that WINEPREFIX names, and the cases
marked posix are left out and counted."""

import glob
import os
import pty
import re
import threading
import time
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

BUILD = os.path.abspath(sys.argv[1])
WINE = sys.argv[2] if len(sys.argv) > 2 else None
TOOL = os.path.join(BUILD, "tessaloom-zip.exe" if WINE else "tessaloom-zip")
COMMAND = [WINE, TOOL] if WINE else [TOOL]
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zip_cases")
TEST_TMP = os.path.join(BUILD, "test-tmp")
os.makedirs(TEST_TMP, exist_ok=True)
ROOT = tempfile.mkdtemp(prefix="tessaloom_zip_cases.", dir=TEST_TMP)
PRIVATE_NAME = ".private"
# Dates of files and entries are local time: every case runs in UTC.
os.environ["TZ"] = "UTC"
time.tzset()


# ------------------------------------------------------------ setup helpers
def _bytes(data):
    return data.encode() if isinstance(data, str) else data


def write(name, data=b"", mode=None):
    os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
    with open(name, "wb") as f:
        f.write(_bytes(data))
    if mode is not None:
        os.chmod(name, mode)


def mkdir(name):
    os.makedirs(name, exist_ok=True)


def fifo(name):
    os.mkfifo(name)


def symlink(target, name):
    os.symlink(target, name)


def mtime(name, text):
    t = time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    os.utime(name, (t, t), follow_symlinks=False)


def make(name, entries, stored=(), date=(2022, 9, 29, 14, 30, 58), links=(), dates=None, ut=None, modes=None,
         comments=None):
    """An archive of entries {name: data}, deflated unless named in `stored`;
    names in `links` are symbolic links made on Unix. `dates` {entry: (y, m, d, h, mi, s)}
    overrides `date` per entry; `ut` {entry: "YYYY-MM-DD hh:mm:ss"} gives an entry an
    extended-timestamp field (local time, as mtime() takes it) in both headers;
    `modes` {entry: Unix mode with its type} made on Unix; `comments` {entry: bytes}."""
    with zipfile.ZipFile(name, "w") as z:
        for entry, data in entries.items():
            info = zipfile.ZipInfo(entry, (dates or {}).get(entry, date))
            if entry in (ut or {}):
                t = int(time.mktime(time.strptime(ut[entry], "%Y-%m-%d %H:%M:%S")))
                info.extra = struct.pack("<HHBi", 0x5455, 5, 1, t)
            info.compress_type = zipfile.ZIP_STORED if entry in stored else zipfile.ZIP_DEFLATED
            if entry in links:
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            if modes and entry in modes:
                info.create_system = 3
                info.external_attr = modes[entry] << 16
            if comments and entry in comments:
                info.comment = comments[entry]
            z.writestr(info, _bytes(data))


def _data_offset(archive, entry):
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(entry)
    raw = open(archive, "rb").read()
    at = info.header_offset
    n, m = struct.unpack("<HH", raw[at + 26:at + 30])
    return at + 30 + n + m, info


def flip(archive, entry, index=0):
    """One byte of the entry's data inverted."""
    at, _ = _data_offset(archive, entry)
    raw = bytearray(open(archive, "rb").read())
    raw[at + index] ^= 0xFF
    open(archive, "wb").write(raw)


def encrypt(archive, entry):
    """The entry marked encrypted in both headers."""
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(entry)
    raw = bytearray(open(archive, "rb").read())
    raw[info.header_offset + 6] |= 1
    cd = raw.find(b"PK\x01\x02")
    while cd >= 0:
        n = struct.unpack("<H", raw[cd + 28:cd + 30])[0]
        if raw[cd + 46:cd + 46 + n] == entry.encode():
            raw[cd + 8] |= 1
        cd = raw.find(b"PK\x01\x02", cd + 4)
    open(archive, "wb").write(raw)


def break_directory(archive, header=0):
    """The signature of a central header (the first, or the one `header`
    counts from 0) overwritten."""
    raw = bytearray(open(archive, "rb").read())
    cd = -1
    for _ in range(header + 1):
        cd = raw.find(b"PK\x01\x02", cd + 1)
    raw[cd:cd + 4] = b"XXXX"
    open(archive, "wb").write(raw)


def zero_date(archive):
    """The first central header's DOS date and time made 0 (no valid date)."""
    raw = bytearray(open(archive, "rb").read())
    cd = raw.find(b"PK\x01\x02")
    raw[cd + 12:cd + 16] = bytes(4)
    open(archive, "wb").write(raw)


def bomb(archive, size, claimed=None):
    """One deflated entry "zeros" of `size` zero bytes whose headers claim `claimed` bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(min(size, 1 << 22))
    parts, crc, left = [], 0, size
    while left:
        k = min(left, len(block))
        parts.append(c.compress(block[:k]))
        crc = zlib.crc32(block[:k], crc)
        left -= k
    data = b"".join(parts) + c.flush()
    claimed = size if claimed is None else claimed
    name = b"zeros"
    lfh = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), claimed, len(name), 0) + name
    cdh = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data), claimed, len(name),
                      0, 0, 0, 0, 0, 0) + name
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cdh), len(lfh) + len(data), 0)
    open(archive, "wb").write(lfh + data + cdh + eocd)


def journal(archive, data):
    write(archive + "-journal", data, 0o600)


# ------------------------------------------------------------ check helpers
def names(archive):
    with zipfile.ZipFile(archive) as z:
        return z.namelist()


def content(archive, entry):
    with zipfile.ZipFile(archive) as z:
        return z.read(entry)


def date_of(archive, entry):
    with zipfile.ZipFile(archive) as z:
        return z.getinfo(entry).date_time


def flags_of(archive, entry):
    with zipfile.ZipFile(archive) as z:
        return z.getinfo(entry).flag_bits


def read(name):
    return open(name, "rb").read()


def exists(name):
    return os.path.lexists(name)


def mtime_of(name):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.stat(name).st_mtime))


def files(folder="."):
    """Every file and folder below `folder` (the case's private folder left out), sorted."""
    found = []
    for top, dirs, names_ in os.walk(folder):
        dirs[:] = [d for d in dirs if d != PRIVATE_NAME]
        for n in dirs + names_:
            found.append(os.path.relpath(os.path.join(top, n), folder))
    return sorted(found)


def unzip_utf8_names(archive):
    """The entry names as unzip -Z1 lists them, read as UTF-8."""
    listed = subprocess.run(["unzip", "-Z1", archive], capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    return listed.stdout.decode("utf-8", "replace").split("\n")[:-1]


def local_flags_of(archive, entry):
    """The general-purpose flags of the entry's local header."""
    at, info = _data_offset(archive, entry)
    raw = open(archive, "rb").read()
    return struct.unpack("<H", raw[info.header_offset + 6:info.header_offset + 8])[0]


def make_raw(name, entries):
    """An archive of entries (name, data, options): options may give `host`
    (the system that made it: 3 Unix, 0 DOS), `mode` (the upper 16 bits of
    the external attributes; 0 lets zipfile put 0600 there), `attr` (the lower
    16, the DOS attributes), `extra` (the local extra field) and `date`."""
    with zipfile.ZipFile(name, "w") as z:
        for entry, data, options in entries:
            info = zipfile.ZipInfo(entry, options.get("date", (2022, 9, 29, 14, 30, 58)))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = options.get("host", 3)
            info.external_attr = options.get("mode", 0) << 16 | options.get("attr", 0x10 if entry.endswith("/") else 0)
            info.extra = options.get("extra", b"")
            z.writestr(info, _bytes(data))


def ut(mtime):
    """An extended timestamp field (0x5455) holding a modification time."""
    return struct.pack("<HHBi", 0x5455, 5, 1, mtime)


def ntfs(mtime):
    """An NTFS field (0x000A) whose times are all `mtime`."""
    ticks = (mtime + 11644473600) * 10000000
    return struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, ticks, ticks, ticks)


def unix_old(mtime):
    """Info-ZIP's old Unix field (0x5855): access and modification time."""
    return struct.pack("<HHii", 0x5855, 8, mtime, mtime)


def unzip_into(archive, folder, *options):
    """What Info-ZIP's unzip extracts of the archive into `folder` (made)."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["unzip", "-qq", "-o", *options, os.path.abspath(archive), "-d", folder], capture_output=True)
    return folder


def bsdtar_into(archive, folder):
    """What libarchive's bsdtar extracts of the archive into `folder`, permissions kept (-p)."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["bsdtar", "-xpf", os.path.abspath(archive), "-C", folder], capture_output=True, check=True)
    return folder


def seven_into(archive, folder):
    """What 7-Zip extracts of the archive into `folder`."""
    subprocess.run(["7zz", "x", "-bso0", "-bsp0", "-y", "-o" + folder, archive], capture_output=True, check=True)
    return folder


def facts(folder):
    """{file: (permission bits, modification time)} of the regular files below `folder`."""
    found = {}
    for name in files(folder):
        st = os.lstat(os.path.join(folder, name))
        if stat.S_ISREG(st.st_mode):
            found[name] = (oct(stat.S_IMODE(st.st_mode)), int(st.st_mtime))
    return found


def unzip_names(archive, *arguments):
    """The entries that unzip -Z1 selects with these arguments (patterns, -x ...)."""
    p = subprocess.run(["unzip", "-Z1", archive, *arguments], capture_output=True)
    return p.stdout.decode("utf-8", "surrogateescape").split("\n")[:-1]


def output_of(*command):
    """What a reader prints (unzip -z, unzip -Z, 7zz l -slt, bsdtar -tvf), decoded leniently."""
    return subprocess.run(list(command), capture_output=True).stdout.decode("utf-8", "replace")


def info_of(archive, entry):
    """Python's ZipInfo of the entry."""
    with zipfile.ZipFile(archive) as z:
        return z.getinfo(entry)


def comment_of(archive):
    with zipfile.ZipFile(archive) as z:
        return z.comment


def readers_ok(archive):
    """unzip -t, Python's zipfile and, where installed, 7zz and bsdtar accept the archive."""
    ok = subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode == 0
    with zipfile.ZipFile(archive) as z:
        ok = ok and z.testzip() is None
    for tool in (["7zz", "t", "-bso0", "-bsp0"], ["bsdtar", "-tf"]):
        if shutil.which(tool[0]):
            ok = ok and subprocess.run(tool + [archive], capture_output=True).returncode == 0
    return ok


def kind_of(archive, entry):
    """(Unix mode of the external attributes, method, data) of an entry, as Python's zipfile reads it."""
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(entry)
        return info.external_attr >> 16, info.compress_type, z.read(entry)


def zipinfo_line(archive, entry):
    """unzip -Z's line of the entry ("lrwxrwxrwx  2.0 unx ..."), or "" when it lists none."""
    out = subprocess.run(["unzip", "-Zs", archive, entry], capture_output=True).stdout.decode("utf-8", "replace")
    lines = [l for l in out.split("\n") if l.endswith(" " + entry)]
    return lines[0] if lines else ""


def links_restored(archive, entry, target):
    """unzip, 7zz (where installed) and bsdtar from a pipe (where installed) make the entry a
    symbolic link to `target`."""
    out = tempfile.mkdtemp(prefix="extracted.", dir=".")
    subprocess.run(["unzip", "-q", archive, "-d", out], capture_output=True)
    made = os.path.join(out, entry)
    ok = os.path.islink(made) and os.readlink(made) == target
    if shutil.which("7zz"):
        out = tempfile.mkdtemp(prefix="extracted.", dir=".")
        subprocess.run(["7zz", "x", "-snl", "-o" + out, archive], capture_output=True)
        made = os.path.join(out, entry)
        ok = ok and os.path.islink(made) and os.readlink(made) == target
    if shutil.which("bsdtar"):
        out = tempfile.mkdtemp(prefix="extracted.", dir=".")
        with open(archive, "rb") as f:
            subprocess.run(["bsdtar", "-xf", "-", "-C", out], stdin=f, capture_output=True)
        made = os.path.join(out, entry)
        ok = ok and os.path.islink(made) and os.readlink(made) == target
    return ok


def tool(*args):
    """The tool run in the case's folder before the case's own run (its exit status)."""
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.abspath(PRIVATE_NAME), TMPDIR=os.path.abspath(PRIVATE_NAME),
               LC_ALL="C.UTF-8", TZ="UTC")
    if WINE:
        env["TMPDIR"] = os.environ.get("TMPDIR", "/tmp")  # see run_case
    return subprocess.run([*COMMAND, *args], capture_output=True, env=env, timeout=300).returncode


HELPERS = {k: v for k, v in globals().items() if not k.startswith("_") and callable(v)}
HELPERS["os"] = os
HELPERS["subprocess"] = subprocess
HELPERS["stat"] = stat
HELPERS["zipfile"] = zipfile
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def source_file(relative):
    """A file of the source tree, as text."""
    return open(os.path.join(SOURCE, relative), encoding="utf-8").read()


def internal_includes():
    """Files of src/ outside packer_zip that include one of its headers other than packer_zip.h."""
    found = []
    for folder, _, names in os.walk(os.path.join(SOURCE, "src")):
        if os.path.relpath(folder, SOURCE).startswith(os.path.join("src", "modules", "packer_zip")):
            continue
        for name in names:
            if name.endswith((".cc", ".h")):
                text = source_file(os.path.join(folder, name))
                for header in re.findall(r'#include "modules/packer_zip/([^"]+)"', text):
                    if header != "packer_zip.h":
                        found.append((os.path.relpath(os.path.join(folder, name), SOURCE), header))
    return found


def help_options(help_text):
    """{command: options} from the Commands part of --help: the bracketed -x and --xx of each command's lines."""
    found, command = {}, None
    part = help_text.split("Commands:\n", 1)[1].split("\nOptions:", 1)[0]
    for line in part.split("\n"):
        m = re.match(r"  ([a-z]+) ", line)
        if m:
            command = m.group(1)
            found[command] = set()
        if command:
            found[command] |= set(re.findall(r"\[(--?[A-Za-z0-9-]+)", line))
    return found


def completion_options(script):
    """{command: options} from the completion's option table."""
    found = {}
    for m in re.finditer(r"^    ([a-z |]+)\) echo \"([^\"]*)\"", script, re.M):
        for command in m.group(1).split("|"):
            found[command.strip()] = set(m.group(2).split())
    return found


def completion_agrees(help_text):
    """Every command of the help is completed with exactly its options, in their short or long form."""
    script = source_file("scripts/completion/tessaloom-zip.bash")
    helped, completed = help_options(help_text), completion_options(script)
    commands = re.search(r'_tessaloom_zip_commands="([^"]*)"', script).group(1).split()
    if set(commands) != set(helped) or set(completed) != set(helped):
        return False
    return all(helped[c] <= completed[c] and
               len([o for o in completed[c] if o.startswith("--")]) == len(helped[c]) for c in helped)


HELPERS.update(source_file=source_file, completion_agrees=completion_agrees,
               internal_includes=internal_includes)


# ------------------------------------------------------------ the runner
def parse(path):
    case = {"setup": [], "run": None, "run_args": None, "stdin": None, "stdout": [], "stdout_re": [],
            "stdout_bytes": None, "stdout_any": False, "stderr": [], "stderr_re": [], "tty": False, "exit": None,
            "check": [], "tz": "UTC", "posix": None, "windows": None}
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, _, text = line.partition(" ")
        if key == "setup" or key == "check":
            case[key].append(text)
        elif key == "run":
            case["run"] = shlex.split(text)
        elif key == "run-args":
            case["run_args"] = text
        elif key == "stdin":
            case["stdin"] = text
        elif key in ("stdout", "stderr"):
            case[key].append(text)
        elif key in ("stdout-re", "stderr-re"):
            case[key.replace("-", "_")].append(text)
        elif key == "tty":
            case["tty"] = True
        elif key == "tz":
            case["tz"] = text
        elif key == "stdout-bytes":
            case["stdout_bytes"] = text
        elif key == "stdout-any":
            case["stdout_any"] = True
        elif key == "exit":
            case["exit"] = int(text)
        elif key in ("posix", "windows"):
            case[key] = text
        else:
            raise SystemExit(f"{path}:{number}: unknown keyword {key!r}")
    if (case["run"] is None and case["run_args"] is None) or case["exit"] is None:
        raise SystemExit(f"{path}: a case needs run and exit")
    return case


# The system's words for a failure are the platform's: under Wine, those of
# its FormatMessage for the same error, which stand for the POSIX words the
# cases expect.
WINDOWS_WORDS = {"File not found.": "No such file or directory"}


def _posix_words(line):
    for windows, posix in WINDOWS_WORDS.items():
        line = line.replace(windows, posix)
    return line


def _windows_argument(arg):
    """An argument as a Windows command line gives it: the null device is NUL."""
    return "NUL" if arg == "/dev/null" else arg


def _lines_match(lines, patterns):
    return len(lines) == len(patterns) and all(re.fullmatch(p, l) for p, l in zip(patterns, lines))


def _run_tool(args, stdin, env, work, tty):
    """The tool's run and its standard error as lines; on a pseudo-terminal, as a person sees them."""
    if not tty:
        p = subprocess.run([*COMMAND, *args], input=stdin, capture_output=True, env=env, cwd=work, timeout=300)
        return p, p.stderr.decode("utf-8", "replace").split("\n")[:-1] if p.stderr else []
    master, slave = pty.openpty()
    seen = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            seen.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    p = subprocess.run([*COMMAND, *args], input=stdin, stdout=subprocess.PIPE, stderr=slave, env=env, cwd=work,
                       timeout=300)
    os.close(slave)
    reader.join(timeout=10)
    os.close(master)
    text = b"".join(seen).decode("utf-8", "replace")
    if WINE:
        # Wine's console draws the program's output on the terminal with
        # sequences of its own (the cursor hidden and shown around each
        # character, blanks as moves to the right, the title) and ends a
        # line with CR CR LF.
        text = re.sub(r"\x1b\[([0-9]*)C", lambda m: " " * int(m.group(1) or 1), text)
        text = re.sub(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07", "", text)
        text = re.sub(r"\r+\n", "\n", text)
    text = text.replace("\r\n", "\n")
    return p, [line.split("\r")[-1] for line in text.split("\n")[:-1]]


def run_case(path, case):
    work = tempfile.mkdtemp(prefix=os.path.basename(path)[:-5] + ".", dir=ROOT)
    private = os.path.join(work, PRIVATE_NAME)
    os.mkdir(private, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=private, TMPDIR=private, LC_ALL="C.UTF-8", TZ=case["tz"])
    if WINE:
        # Wine keeps its server's socket below TMPDIR: another one would start
        # a server of its own for each case. The tool's temporary folder is
        # the Wine prefix's (in the build folder), whatever TMPDIR says.
        env["TMPDIR"] = os.environ.get("TMPDIR", "/tmp")
    os.environ["TZ"] = case["tz"]
    time.tzset()
    here = os.getcwd()
    # A case may set a umask of its own (setup os.umask(...)); the next one gets the runner's.
    umask = os.umask(0o022)
    os.umask(umask)
    os.chdir(work)
    problems = []
    try:
        scope = dict(HELPERS)
        for expr in case["setup"]:
            eval(expr, scope)
        stdin = _bytes(eval(case["stdin"], scope)) if case["stdin"] is not None else b""
        args = case["run"] if case["run_args"] is None else eval(case["run_args"], scope)
        if WINE:
            args = [_windows_argument(a) for a in args]
        p, err = _run_tool(args, stdin, env, work, case["tty"])
        if WINE:
            err = [_posix_words(line) for line in err]
        scope["stdout"] = p.stdout.decode("utf-8", "replace")
        if p.returncode != case["exit"]:
            problems.append(f"exit {p.returncode}, expected {case['exit']}")
        if case["stdout_bytes"] is not None:
            want = _bytes(eval(case["stdout_bytes"], scope))
            if p.stdout != want:
                problems.append(f"stdout {p.stdout[:200]!r}, expected {want[:200]!r}")
        elif not case["stdout_any"]:
            out = p.stdout.decode("utf-8", "replace").split("\n")[:-1] if p.stdout else []
            if case["stdout_re"]:
                if not _lines_match(out, case["stdout_re"]):
                    problems.append("stdout:\n    " + "\n    ".join(out) + "\n  expected to match:\n    " +
                                    "\n    ".join(case["stdout_re"]))
            elif out != case["stdout"]:
                problems.append("stdout:\n    " + "\n    ".join(out) + "\n  expected:\n    " +
                                "\n    ".join(case["stdout"]))
        if case["stderr_re"]:
            if not _lines_match(err, case["stderr_re"]):
                problems.append("stderr:\n    " + "\n    ".join(err) + "\n  expected to match:\n    " +
                                "\n    ".join(case["stderr_re"]))
        elif err != case["stderr"]:
            problems.append("stderr:\n    " + "\n    ".join(err) + "\n  expected:\n    " +
                            "\n    ".join(case["stderr"]))
        for expr in case["check"]:
            try:
                if not eval(expr, scope):
                    problems.append(f"check failed: {expr}")
            except Exception as e:  # noqa: BLE001 - a check that raises has failed
                problems.append(f"check raised {e!r}: {expr}")
    finally:
        os.chdir(here)
        os.umask(umask)
    return problems


def _start_wine():
    """Wine's server and background programs started before the first case,
    so that their first words (on a missing 32-bit Wine, on the desktop) do
    not land in a case's standard error; the server stays a while after the
    last program (-p), so that each case need not start it again."""
    server = os.path.join(os.path.dirname(shutil.which(WINE) or WINE), "wineserver")
    if os.path.exists(server):
        subprocess.run([server, "-p30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINE, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)


def main():
    if WINE:
        _start_wine()
    paths = sorted(glob.glob(os.path.join(CASES, "*.case")))
    if not paths:
        print("no cases found in " + CASES)
        return 1
    failed = ran = 0
    left_out = []
    for path in paths:
        case = parse(path)
        if WINE and case["posix"] is not None:
            left_out.append(f"{os.path.basename(path)}: {case['posix']}")
            continue
        if not WINE and case["windows"] is not None:
            left_out.append(f"{os.path.basename(path)}: {case['windows']}")
            continue
        ran += 1
        problems = run_case(path, case)
        if problems:
            failed += 1
            print(f"FAIL {os.path.basename(path)}\n  " + "\n  ".join(problems))
    print(f"{ran - failed} of {ran} cases passed")
    if left_out:
        print(f"{len(left_out)} of {len(paths)} cases left out, needing " + ("POSIX:" if WINE else "Windows:"))
        for why in left_out:
            print("  " + why)
    if not failed:
        # Folders that cases made read-only (as archives may ask) are opened first.
        for top, dirs, _ in os.walk(ROOT):
            for d in dirs:
                path = os.path.join(top, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o700)
        shutil.rmtree(ROOT, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
