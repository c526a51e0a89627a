"""A Windows console program under Wine on the slave side of a
pseudo-terminal of 80 columns and 25 rows, for the Wine tests that type
keys and read what the console writes."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time


class WinePty:
    def __init__(self, argv, env, cwd=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.out = b""

    def read_until(self, pattern, start=0, timeout=30):
        """Reads until `pattern` matches what was written from `start` on;
        the match, or None at the timeout or the end of the output."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = regex.search(self.out, start)
            if m or time.monotonic() >= end:
                return m
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    return None
                if not chunk:
                    return None
                self.out += chunk
                # Wine's console asks where the cursor is; answer like a terminal at the top left.
                if b"\x1b[6n" in chunk:
                    os.write(self.master, b"\x1b[1;1R")

    def echoes(self):
        """Whether the terminal is still in its line mode (Wine's console
        leaves it only once the program reads keys)."""
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def type(self, *keys):
        for key in keys:
            os.write(self.master, key)
            time.sleep(0.15)

    def finish(self, timeout=60):
        """The exit code, or None when the program had to be killed."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            code = None
        self.read_until(rb"(?!)", timeout=0.3)
        os.close(self.master)
        return code
