#!/usr/bin/env python3
"""tessaloom.exe end to end under Wine, as a user meets it: a Wine prefix of
this test's own where D: is a CD-ROM drive on a fixture disc, E: a CD-ROM
drive whose folder is missing (no medium) and F: one whose folder is empty;
the dump of the stream heads into the archive beside the executable, checked
by outside readers (unzip, Python's zipfile, 7zz); the refused fixed disk;
the drive prompt typed at on a pseudo-terminal; the names a disc may hold
that Windows takes for devices (CON.m2ts, NUL.m2ts, aux.m2ts); paths longer
than MAX_PATH, on the disc and for the executable's own folder.

The console and log lines are compared with the texts the Linux build
gives. With TL_LINUX_TESSALOOM naming the Linux build's program, that
program also runs on an equal fixture (the disc mapped by its INI file) and
its console and log lines must be the same, byte for byte, once the
executable's folder, the dates and the times are masked.

Usage: tessaloom_windows_test.py TESSALOOM.exe [WINE]
Everything it makes lies in one folder beside the executable, removed at the
end; the Wine prefix is made there once per run (HOME points there too, so
nothing reaches the user's own folders).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from wine_pty import WinePty

EXE = os.path.abspath(sys.argv[1])
WINE = sys.argv[2] if len(sys.argv) > 2 else "wine"
WINESERVER = shutil.which("wineserver", path=os.path.dirname(shutil.which(WINE) or WINE)) or "wineserver"
LINUX = os.environ.get("TL_LINUX_TESSALOOM", "")

HYPHENS = "-" * 59
BANNER = " ----------- Tessaloom 0.02 ----------- "
PROMPT = "  Insert drive letter (or exit with ESC): "
STREAM = "D:\\BDMV\\STREAM\\"
HEAD = 12288

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "\n     " + str(detail)[:3000]))
    if not ok:
        failures.append(name)
    return ok


def transport_stream(packets, seed):
    """Packets of 192 bytes as a disc holds them: a 4-byte stamp, the sync byte, noise."""
    out = bytearray()
    state = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for p in range(packets):
        out += ((p * 1800) & 0xFFFFFFFF).to_bytes(4, "big") + b"\x47"
        for _ in range(187):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            out.append((state >> 16) & 0xFF)
    return bytes(out)


# The stream folder: heads longer, exactly as long and shorter than 12288
# bytes, an empty file, a name the pattern matches only without regard to
# case, names Windows would take for devices, and a name that makes the path
# longer than MAX_PATH (260). Sorted bytewise, as both builds list them.
LONG_NAME = "L" * 245 + ".m2ts"
STREAMS = {
    "00000.m2ts": transport_stream(100, 1),  # 19200 bytes
    "00001.m2ts": transport_stream(64, 2),  # exactly 12288
    "00002.m2ts": transport_stream(1, 3)[:100],
    "00003.m2ts": b"",
    "00004.M2TS": transport_stream(70, 4),
    "CON.m2ts": transport_stream(65, 5)[:12289],
    LONG_NAME: transport_stream(68, 6),
    "NUL.m2ts": transport_stream(2, 7),
    "aux.m2ts": transport_stream(1, 8)[:50],
    # Stored one byte per character, and, above 255, as UTF-8 with bit 11.
    "\u00e9t\u00e9.m2ts": transport_stream(3, 10)[:500],
    "\u65e5.m2ts": b"0123456789",
}
assert len(STREAM + LONG_NAME) > 260


def make_disc(folder):
    stream = os.path.join(folder, "BDMV", "STREAM")
    os.makedirs(stream)
    for name, data in STREAMS.items():
        with open(os.path.join(stream, name), "wb") as f:
            f.write(data)
    # Passed over: a file of another pattern, a folder named like a stream,
    # a stream in a sub-folder, and a stream outside the stream folder.
    with open(os.path.join(stream, "index.txt"), "w") as f:
        f.write("not a stream")
    os.makedirs(os.path.join(stream, "x.m2ts"))
    os.makedirs(os.path.join(stream, "sub"))
    for name in ("x.m2ts/00009.m2ts", "sub/00010.m2ts", "../00011.m2ts"):
        with open(os.path.join(stream, name), "wb") as f:
            f.write(transport_stream(70, 9))


def windows_form(path):
    return "Z:" + path.replace("/", "\\")


# --- The dump's expected lines -------------------------------------------------


def dump_console(drive_line, exe_folder="<EXE>"):
    """The console lines of a good dump, with the archive and log names masked."""
    lines = [HYPHENS, BANNER, HYPHENS, drive_line, "SourceDir : " + STREAM, "TargetFile: " + exe_folder + "\\<ZIP>"]
    for name, data in sorted(STREAMS.items(), key=lambda kv: kv[0].encode()):
        lines.append("File >" + STREAM + name + "< (size >%d<)" % len(data))
        if len(data) < HEAD:
            lines.append("Readsize reduziert >%d<" % len(data))
    lines.append("Finally add logfile to target file >" + exe_folder + "\\log\\<DAY>_tessaloom.txt< >>> >" +
                 exe_folder + "\\<ZIP><")
    lines.append("Press ENTER to exit")
    return lines


def dump_log(drive_lines, exe_folder="<EXE>"):
    """The log lines of a good dump from the level tag on."""
    lines = ["[I]  /  (88) / " + BANNER] + drive_lines
    lines += ["[I]  /  (154) / SourceDir : " + STREAM, "[I]  /  (155) / TargetFile: " + exe_folder + "\\<ZIP>"]
    for name, data in sorted(STREAMS.items(), key=lambda kv: kv[0].encode()):
        lines.append("[I]  /  (185) / File >" + STREAM + name + "< (size >%d<)" % len(data))
        size = min(len(data), HEAD)
        if len(data) < HEAD:
            lines.append("[I]  /  (198) / Readsize reduziert >%d<" % size)
        lines.append("[D]  /  (210) / Anzahl Bytes gelesen >%d<" % size)
    lines.append("[I]  /  (234) / Finally add logfile to target file >" + exe_folder +
                 "\\log\\<DAY>_tessaloom.txt< >>> >" + exe_folder + "\\<ZIP><")
    return lines


STAMP = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} # \d+ # ")


def mask(text, exe_folder):
    text = text.replace(exe_folder, "<EXE>")
    text = re.sub(r"\\\d{8}_\d{6}\.zip", r"\\<ZIP>", text)
    return re.sub(r"\\log\\\d{4}-\d{2}-\d{2}_", r"\\log\\<DAY>_", text)


def console_lines(out, exe_folder):
    text = out.decode("utf-8", "replace")
    if text.endswith("\r\n"):
        text = text[:-2]
    return [mask(line, exe_folder) for line in text.split("\r\n")]


def log_of(exe_dir):
    """The one log file below the executable's folder: (path, bytes), or (None, b"")."""
    folder = os.path.join(exe_dir, "log")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    if len(names) != 1:
        return None, b""
    path = os.path.join(folder, names[0])
    with open(path, "rb") as f:
        return path, f.read()


def log_lines(data, exe_folder):
    """The log's lines from the level tag on, with what varies masked; None when a line is not well-formed."""
    text = data.decode("utf-8", "replace")
    if not text.endswith("\r\n"):
        return None
    lines = []
    for line in text[:-2].split("\r\n"):
        m = STAMP.match(line)
        if not m:
            return None
        lines.append(mask(line[m.end():], exe_folder))
    return lines


def archives_in(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".zip"))


def check_archive(label, zip_path, log_path, log_data):
    """The archive as outside readers see it: each head, then the log as it was."""
    test = subprocess.run(["unzip", "-t", zip_path], capture_output=True, text=True, errors="replace")
    check(label + ": unzip -t", test.returncode == 0 and "No errors detected" in test.stdout, test.stdout)
    if shutil.which("7zz"):
        seven = subprocess.run(["7zz", "t", zip_path], capture_output=True, text=True, errors="replace")
        check(label + ": 7zz t", seven.returncode == 0 and "Everything is Ok" in seven.stdout, seven.stdout)
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        # The names' bytes as stored: one byte per character below 256, else UTF-8 (with bit 11).
        want_names = sorted(STREAMS, key=str.encode) + [os.path.basename(log_path or "")]
        stored = {(n.encode("latin-1") if max(map(ord, n)) < 256 else n.encode()): n for n in want_names}
        raw = [i.orig_filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437") for i in infos]
        check(label + ": entries in listing order, the log last, each named by its stored bytes",
              raw == list(stored), raw)
        check(label + ": zipfile's CRC test", z.testzip() is None)
        with open(zip_path, "rb") as f:
            archive = f.read()
        local = [int.from_bytes(archive[i.header_offset + 6:i.header_offset + 8], "little") for i in infos]
        check(label + ": each local header has its central directory record's flags",
              local == [i.flag_bits for i in infos], "%r\n%r" % (local, [i.flag_bits for i in infos]))
        for i, name_bytes in zip(infos[:-1], raw):
            name = stored.get(name_bytes)
            if name not in STREAMS:
                continue
            data = STREAMS[name]
            got = (i.flag_bits, i.compress_type, i.extract_version, i.create_system, i.external_attr >> 16,
                   i.date_time)
            want = (0x0008 if max(map(ord, name)) < 256 else 0x0808, 8, 20, 3, 0o100644, (1980, 1, 1, 0, 0, 0))
            check(label + ": head " + name[:20] + " stored as the writer is set", got == want,
                  "%r, want %r" % (got, want))
            check(label + ": head " + name[:20] + " is the file's first bytes",
                  z.read(i) == data[:HEAD], "%d bytes" % len(z.read(i)))
        if infos:
            copy = z.read(infos[-1])
            check(label + ": the log entry is the log as it was", copy == log_data,
                  "%d bytes, the log has %d" % (len(copy), len(log_data)))
            check(label + ": the log entry ends with the (234) line",
                  re.search(rb"\[I\]  /  \(234\) / Finally add logfile [^\r\n]*<\r\n$", copy) is not None,
                  copy[-300:])


# --- Wine ------------------------------------------------------------------------

work = tempfile.mkdtemp(prefix="tessaloom-windows-test.", dir=os.path.dirname(EXE))
os.chmod(work, 0o700)
home = os.path.join(work, "home")
os.makedirs(home)
ENV = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
ENV.update(WINEPREFIX=os.path.join(work, "wine"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", HOME=home)


def wine_quiet(*args, timeout=120):
    return subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=ENV, timeout=timeout).returncode


def wineserver(*args):
    subprocess.run([WINESERVER, *args], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def set_up_wine():
    started = time.monotonic()
    wine_quiet("wineboot", "-i")
    wineserver("-w")
    prefix = ENV["WINEPREFIX"]
    devices = os.path.join(prefix, "dosdevices")
    for letter, folder in (("d:", "disc"), ("e:", "missing"), ("f:", "blank")):
        link = os.path.join(devices, letter)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(work, folder), link)
    reg = os.path.join(work, "drives.reg")
    with open(reg, "w", newline="\r\n") as f:
        f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\n"d:"="cdrom"\n"e:"="cdrom"\n"f:"="cdrom"\n')
    # Into the system's own view of the registry (/reg:64), where the mount
    # manager reads it: where wine32 is installed, `wine reg` runs the 32-bit
    # reg.exe, which in a 64-bit prefix would write below Wow6432Node. A
    # 32-bit prefix has the one view.
    wine_quiet("reg", "import", windows_form(reg), "/reg:64")
    # The mount manager reads the drive types when it starts: a new server
    # (kept up for the whole run, -p), and Wine's own background processes
    # started here, holding /dev/null rather than a pipe of a run below.
    wineserver("-k")
    wineserver("-w")
    wineserver("-p")
    wine_quiet("cmd", "/c", "exit")
    print("note: Wine prefix ready in %.1f s" % (time.monotonic() - started))


def program_folder(name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(EXE, os.path.join(folder, "tessaloom.exe"))
    return folder


def run(folder, *args, stdin=b"", cwd=None):
    proc = subprocess.run([WINE, os.path.join(folder, "tessaloom.exe"), *args], input=stdin, capture_output=True,
                          env=ENV, cwd=cwd or folder, timeout=120)
    return proc


class Screen:
    """What a terminal of `columns` shows of the bytes Wine's console writes:
    text, CR, LF, BS, cursor moves (A B C D G H), erasing (K J); other
    sequences (modes, colours, the title) change nothing that is checked."""

    def __init__(self, columns=80):
        self.columns, self.rows, self.row, self.col = columns, [[]], 0, 0

    def _line(self):
        while len(self.rows) <= self.row:
            self.rows.append([])
        line = self.rows[self.row]
        while len(line) < self.col:
            line.append(" ")
        return line

    def feed(self, data):
        text = data.decode("utf-8", "replace")
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[([?0-9;]*)([@-~])|\x1b\][^\x07]*\x07|\x1b.", text[i:])
                i += m.end() if m else 1
                if m and m.group(2):
                    self._sequence(m.group(1), m.group(2))
                continue
            i += 1
            if c == "\r":
                self.col = 0
            elif c == "\n":
                self.row += 1
            elif c == "\b":
                self.col = max(0, self.col - 1)
            elif c >= " ":
                if self.col >= self.columns:
                    self.row, self.col = self.row + 1, 0
                line = self._line()
                if self.col < len(line):
                    line[self.col] = c
                else:
                    line.append(c)
                self.col += 1

    def _sequence(self, params, final):
        if params.startswith("?"):
            return
        numbers = [int(p) if p else 0 for p in params.split(";")] if params else []
        n = max(1, numbers[0]) if numbers else 1
        if final == "A":
            self.row = max(0, self.row - n)
        elif final == "B":
            self.row += n
        elif final == "C":
            self.col = min(self.columns - 1, self.col + n)
        elif final == "D":
            self.col = max(0, self.col - n)
        elif final == "G":
            self.col = n - 1
        elif final in "Hf":
            self.row = (max(1, numbers[0]) if numbers else 1) - 1
            self.col = (max(1, numbers[1]) if len(numbers) > 1 else 1) - 1
        elif final == "K":
            line = self._line()
            del line[self.col:]
        elif final == "J":
            del self._line()[self.col:]
            del self.rows[self.row + 1:]

    def lines(self):
        return ["".join(line).rstrip() for line in self.rows]


class Terminal(WinePty):
    """tessaloom.exe under Wine on a pseudo-terminal."""

    def __init__(self, folder):
        super().__init__([WINE, os.path.join(folder, "tessaloom.exe")], ENV, cwd=folder)

    def wait_for_field(self, start=0):
        """The prompt, then the field printed and the cursor moved back onto
        it: from then on keys are taken one by one. (Typed earlier, while
        the console still reads lines, Wine's console echoes them itself.)"""
        found = self.read_until(re.escape(PROMPT.rstrip()).encode() + rb"[^\x08]*\x08", start)
        # Wine's console puts the terminal out of its line mode (no echo) only
        # once the program reads keys; a key typed before the terminal echoes.
        end = time.monotonic() + 10
        while self.echoes() and time.monotonic() < end:
            self.read_until(rb"(?!)", timeout=0.02)
        return found

    def rows_from(self, start):
        screen = Screen()
        screen.feed(self.out)
        lines = screen.lines()
        for i, line in enumerate(lines):
            if line.startswith(start):
                return lines[i:]
        return []


def linux_run(name, argument, folder_of_drives):
    """The Linux build on an equal fixture: (console lines, log lines), masked."""
    folder = os.path.join(work, "linux-" + name)
    os.makedirs(folder)
    shutil.copy(LINUX, os.path.join(folder, "tessaloom"))
    with open(os.path.join(folder, "tessaloom.ini"), "w") as f:
        f.write("[Drives]\n" + "".join("%s = %s, cdrom\n" % kv for kv in folder_of_drives.items()))
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, 0o700)
    env = dict(ENV, XDG_RUNTIME_DIR=runtime)
    proc = subprocess.run([os.path.join(folder, "tessaloom"), argument], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, cwd=folder, timeout=60)
    shown = "C:" + folder.replace("/", "\\")
    _, log = log_of(folder)
    return console_lines(proc.stdout, shown), log_lines(log, shown), proc.returncode


def main():
    make_disc(os.path.join(work, "disc"))
    os.makedirs(os.path.join(work, "blank"))
    set_up_wine()
    linux_drives = {"D": os.path.join(work, "disc"), "F": os.path.join(work, "blank")}

    # 1. tessaloom.exe d: dumps every head, then adds its log.
    folder = program_folder("dump")
    shown = windows_form(folder)
    proc = run(folder, "d:")
    check("dump: exit code 0", proc.returncode == 0, proc.returncode)
    console = console_lines(proc.stdout, shown)
    check("dump: console lines", console == dump_console("Specified drive: d:"),
          "\n".join(console))
    check("dump: no (237) warning", b"AddPackFile failed" not in proc.stdout)
    zips = archives_in(folder)
    check("dump: one archive beside the executable, named by date and time",
          len(zips) == 1 and re.fullmatch(r"\d{8}_\d{6}\.zip", zips[0]) is not None, zips)
    log_path, log = log_of(folder)
    check("dump: the log in log\\ beside the executable", log_path is not None and
          re.fullmatch(r"\d{4}-\d{2}-\d{2}_tessaloom\.txt", os.path.basename(log_path)) is not None, log_path)
    got_log = log_lines(log, shown)
    check("dump: log lines", got_log == dump_log(["[I]  /  (146) / Specified drive: d:"]),
          "\n".join(got_log or [repr(log[:500])]))
    if zips:
        check_archive("dump", os.path.join(folder, zips[0]), log_path, log)
        check("dump: the console names the archive", ("TargetFile: " + shown + "\\" + zips[0]).encode() in proc.stdout)
    # The device names were read as the disc's files: their heads are their own bytes (checked above),
    # and no run waited on the console or read the NUL device's nothing.
    if LINUX:
        l_console, l_log, l_code = linux_run("dump", "d:", linux_drives)
        check("dump: console lines equal the Linux build's", l_console == console,
              "\n".join(l_console) + "\n---- Windows:\n" + "\n".join(console))
        check("dump: log lines equal the Linux build's", l_log == got_log,
              "\n".join(l_log or []) + "\n---- Windows:\n" + "\n".join(got_log or []))

    # 2. Drives that are refused or give nothing to dump, each with its line.
    cases = [
        # label, argument, the lines after the banner, the log lines after the banner's, Linux too
        ("fixed disk refused", "c:", ["ERROR! Drive >c:< is not an optical drive!"],
         ["[E]  /  (107) / ERROR! Drive >c:< is not an optical drive!"], True),
        ("drive without media", "e:",
         ["Specified drive: e:", "SourceDir : E:\\BDMV\\STREAM\\", "TargetFile: <EXE>\\<ZIP>",
          "ERROR! ExamineDirectory >E:\\BDMV\\STREAM\\< failed!"],
         ["[I]  /  (146) / Specified drive: e:", "[I]  /  (154) / SourceDir : E:\\BDMV\\STREAM\\",
          "[I]  /  (155) / TargetFile: <EXE>\\<ZIP>",
          "[E]  /  (167) / ERROR! ExamineDirectory >E:\\BDMV\\STREAM\\< failed!"], False),
        ("empty disc", "f:",
         ["Specified drive: f:", "SourceDir : F:\\BDMV\\STREAM\\", "TargetFile: <EXE>\\<ZIP>",
          "ERROR! ExamineDirectory >F:\\BDMV\\STREAM\\< failed!"],
         ["[I]  /  (146) / Specified drive: f:", "[I]  /  (154) / SourceDir : F:\\BDMV\\STREAM\\",
          "[I]  /  (155) / TargetFile: <EXE>\\<ZIP>",
          "[E]  /  (167) / ERROR! ExamineDirectory >F:\\BDMV\\STREAM\\< failed!"], True),
    ]
    for label, argument, lines, logged, on_linux in cases:
        folder = program_folder(argument[0])
        shown = windows_form(folder)
        proc = run(folder, argument, stdin=b"\r\n")
        console = console_lines(proc.stdout, shown)
        check(label + ": exit code 0", proc.returncode == 0, proc.returncode)
        check(label + ": console lines", console == [HYPHENS, BANNER, HYPHENS] + lines + ["Press ENTER to exit"],
              "\n".join(console))
        got_log = log_lines(log_of(folder)[1], shown)
        check(label + ": log lines", got_log == ["[I]  /  (88) / " + BANNER] + logged, got_log)
        check(label + ": no archive", archives_in(folder) == [], archives_in(folder))
        if LINUX and on_linux:
            l_console, l_log, _ = linux_run(argument[0], argument, linux_drives)
            check(label + ": console and log lines equal the Linux build's",
                  l_console == console and l_log == got_log, (l_console, l_log))

    # 2b. A plain file named log beside the executable: the log goes to the
    #     user's temporary folder (GetTempPathW, long form), and from there
    #     into the archive.
    folder = program_folder("blocked")
    with open(os.path.join(folder, "log"), "w") as f:
        f.write("not a folder")
    proc = run(folder, "d:")
    text = proc.stdout.decode("utf-8", "replace")
    m = re.search(r"\r\nFinally add logfile to target file >(C:\\users\\[^\\<]+\\(?:AppData\\Local\\)?Temp\\"
                  r"(\d{4}-\d{2}-\d{2}_tessaloom\.txt))< >>> >([^<]*)<\r\nPress ENTER to exit\r\n$", text)
    check("log blocked: the log goes to the temporary folder", m is not None, text[-400:])
    check("log blocked: the plain file stays as it was",
          open(os.path.join(folder, "log")).read() == "not a folder")
    if m:
        host = os.path.join(ENV["WINEPREFIX"], "drive_c", *m.group(1)[3:].split("\\"))
        data = open(host, "rb").read() if os.path.isfile(host) else b""
        got_log = log_lines(data, windows_form(folder)) or []
        check("log blocked: the log file there has the run's lines",
              got_log[:2] == ["[I]  /  (88) / " + BANNER, "[I]  /  (146) / Specified drive: d:"], got_log[:3])
        zips = archives_in(folder)
        check("log blocked: one archive", len(zips) == 1 and m.group(3) == windows_form(folder) + "\\" + zips[0],
              (zips, m.group(3)))
        if zips:
            with zipfile.ZipFile(os.path.join(folder, zips[0])) as z:
                last = z.infolist()[-1]
                check("log blocked: the archive ends with that log",
                      last.filename == m.group(2) and z.read(last) == data, last.filename)

    # 3. The command line split as the program defines it, not as the C
    #    library would: a line in a batch file reaches the program as it
    #    stands; through Wine's own arguments a Latin-1 letter stays itself.
    usage = "Usage: <driveletter>: e.g. 'd:' - a single parameter or nothing and enter it manually"
    refused = "ERROR! Drive >%s< is not an optical drive!"
    words = [
        # label, the batch file's line after the program (or None), Wine's arguments, line, log line
        ("the closing quote ends a word", '"d:"x', None, usage, "[I]  /  (140) / " + usage),
        ("a tab separates nothing", "d:\tx", None, usage, "[I]  /  (99) / " + usage),
        ("a quoted empty word", '""', None, refused % "", "[E]  /  (107) / " + refused % ""),
        ("a quoted drive", '"d:"', None, "Specified drive: d:", "[I]  /  (146) / Specified drive: d:"),
        ("slash question mark is a drive text", None, ["/?"], refused % "/?", "[E]  /  (107) / " + refused % "/?"),
        ("question mark", None, ["?"], usage, "[I]  /  (99) / " + usage),
        ("a Latin-1 letter", None, ["\u00e9:"], refused % "\u00e9:", "[E]  /  (107) / " + refused % "\u00e9:"),
    ]
    for n, (label, line, arguments, want, logged) in enumerate(words):
        folder = program_folder("words-%d" % n)
        if line is not None:
            with open(os.path.join(folder, "run.bat"), "w", newline="\r\n") as f:
                f.write("@tessaloom.exe " + line + "\n")
            proc = subprocess.run([WINE, "cmd", "/c", "run.bat"], stdin=subprocess.DEVNULL, capture_output=True,
                                  env=ENV, cwd=folder, timeout=120)
        else:
            proc = run(folder, *arguments)
        console = console_lines(proc.stdout, windows_form(folder))
        got_log = log_lines(log_of(folder)[1], windows_form(folder)) or []
        check("command line: " + label, console[3:4] == [want] and got_log[1:2] == [logged],
              "%r\n%r" % (console, got_log))

    # 4. The executable in a folder whose path is longer than MAX_PATH: the
    #    archive and the log lie beside it all the same.
    deep = os.path.join(work, "deep", "a" * 100, "b" * 100, "c" * 60)
    os.makedirs(deep)
    shutil.copy(EXE, os.path.join(deep, "tessaloom.exe"))
    shown = windows_form(deep)
    check("long folder: longer than MAX_PATH", len(shown + "\\20270101_000000.zip") > 260)
    proc = run(deep, "d:", cwd=work)
    console = console_lines(proc.stdout, shown)
    check("long folder: console lines", console == dump_console("Specified drive: d:"), "\n".join(console))
    zips = archives_in(deep)
    log_path, log = log_of(deep)
    check("long folder: archive and log beside the executable", len(zips) == 1 and log_path is not None,
          (zips, log_path))
    if zips and log_path:
        check_archive("long folder", os.path.join(deep, zips[0]), log_path, log)

    # 5. The prompt on a terminal: a fixed disk is refused and asked again;
    #    upper case and digits are dropped, Backspace takes the x back, only
    #    one letter is taken; the dump runs; ENTER ends.
    folder = program_folder("prompt")
    shown = windows_form(folder)
    term = Terminal(folder)
    first = term.wait_for_field()
    term.type(b"c", b"\r")
    again = term.wait_for_field(first.end() if first else 0)
    term.type(b"D", b"7", b"x", b"\x7f", b"d", b"e", b"\r")
    ended = term.read_until(rb"Press ENTER to exit")
    term.type(b"\r")
    code = term.finish()
    check("prompt: reached and asked again", first is not None and again is not None, term.out[-500:])
    check("prompt: exit code 0 after ENTER", ended is not None and code == 0, (code, term.out[-300:]))
    want = [PROMPT + "c", "", "ERROR! Drive >c< is not an optical drive!", "", PROMPT + "d", "",
            "Selected drive >d< is a valid optical drive :)", "Specified drive: d", "SourceDir : " + STREAM]
    rows = [mask(r, shown) for r in term.rows_from("  Insert")[:len(want)]]
    check("prompt: the screen shows the answers as typed, nothing else of the keys",
          rows == [r.rstrip() for r in want], "\n".join(rows) + "\n" + repr(term.out[-800:]))
    check("prompt: the title comes first", term.out.startswith(b"\x1b]0;Tessaloom 0.02\x07"), term.out[:80])
    head = term.rows_from(HYPHENS)[:5]
    check("prompt: the banner between its hyphen lines, then an empty line and the prompt",
          head == [HYPHENS, BANNER.rstrip(), HYPHENS, "", PROMPT + "c"], "\n".join(head))
    got_log = log_lines(log_of(folder)[1], shown) or []
    check("prompt: log lines of the answers",
          got_log[:5] == ["[I]  /  (88) / " + BANNER, "[E]  /  (133) / ERROR! Drive >c< is not an optical drive!",
                          "[I]  /  (129) / Selected drive >d< is a valid optical drive :)",
                          "[I]  /  (146) / Specified drive: d", "[I]  /  (154) / SourceDir : " + STREAM], got_log)
    zips = archives_in(folder)
    check("prompt: the dump made its archive", len(zips) == 1, zips)

    # 6. ESC after a letter ends the session without an archive; so does ENTER before any letter.
    for label, keys, dropped in (("ESC after a letter", (b"d", b"\x1b"), "d"), ("ENTER at once", (b"\r",), "")):
        folder = program_folder("prompt-" + label.split()[0].lower())
        term = Terminal(folder)
        term.wait_for_field()
        term.type(*keys)
        ended = term.read_until(rb"Press ENTER to exit")
        term.type(b"\r")
        code = term.finish()
        want = [(PROMPT + dropped).rstrip(), "", "ESC pressed - exit now", "Press ENTER to exit"]
        rows = term.rows_from("  Insert")[:len(want)]
        check(label + ": the session ends with its line", ended is not None and code == 0 and rows == want,
              "%r\n%s\n%r" % (code, "\n".join(rows), term.out[-500:]))
        got_log = log_lines(log_of(folder)[1], windows_form(folder))
        check(label + ": log lines", got_log == ["[I]  /  (88) / " + BANNER, "[I]  /  (124) / ESC pressed - exit now"],
              got_log)
        check(label + ": no archive", archives_in(folder) == [], archives_in(folder))


try:
    main()
finally:
    wineserver("-k")
    wineserver("-w")
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("all passed")
