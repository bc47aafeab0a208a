"""The VM's serial console, driven over QEMU's unix-socket chardev: log in, run a shell command,
read its output and exit status.

Each command is framed by two markers that the shell prints itself (printf with octal escapes, so
the command line as typed never contains them): output is what lies between, the status is in the
closing marker. Works whether or not the terminal echoes.

usage: console.py --interactive SOCKET   the console on this terminal; Ctrl-] leaves it
"""

import os
import re
import select
import socket
import sys
import time

MARK = "\x1e"  # ASCII record separator: never in a command's own output
SETUP = ("stty -echo -onlcr cols 500 rows 0 2>/dev/null; "
         "export PS1= PS2= TERM=dumb PAGER=cat SYSTEMD_PAGER= SYSTEMD_COLORS=0 COLUMNS=500 "
         "LANG=C.UTF-8; dmesg -n 1")


class ConsoleError(Exception):
    pass


class Console:
    def __init__(self, path, timeout=30.0):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise ConsoleError(f"no console at {path}")
                time.sleep(0.2)
        self.sock.setblocking(False)
        self.buf = ""
        self.seq = 0

    def close(self):
        self.sock.close()

    def send(self, text):
        self.sock.sendall(text.encode())

    def _read(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return False
        data = self.sock.recv(65536)
        if not data:
            raise ConsoleError("the console closed (the VM stopped?)")
        self.buf += data.decode(errors="replace").replace("\r", "")
        return True

    def wait_for(self, pattern, timeout):
        """Reads until `pattern` (a regex) matches the unread output; returns the match and drops
        everything up to its end."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise ConsoleError(f"{pattern!r} not seen within {timeout}s; last output: "
                                   f"{self.buf[-2000:]!r}")
            self._read(left)

    def login(self, timeout):
        """Waits for the autologin shell (or logs in as root at a login prompt) and sets the
        shell up for run()."""
        deadline = time.monotonic() + timeout
        ready = f"{MARK}READY{MARK}"
        while time.monotonic() < deadline:
            self.send("\n")
            t_end = time.monotonic() + 3
            while time.monotonic() < t_end:
                self._read(t_end - time.monotonic())
                if re.search(r"login: *$", self.buf):
                    self.buf = ""
                    self.send("root\n")
                elif re.search(r"[#$] *$", self.buf):
                    self.buf = ""
                    self.send(SETUP + "; printf '\\036READY\\036\\n'\n")
                    self.wait_for(re.escape(ready), max(1.0, deadline - time.monotonic()))
                    return
        raise ConsoleError(f"no shell on the console within {timeout}s: {self.buf[-2000:]!r}")

    def run(self, command, timeout=60.0):
        """Runs `command` in the VM's shell; returns (exit status, output)."""
        self.seq += 1
        n = self.seq
        self.send(f"printf '\\036B{n}\\036\\n'; {{ {command}\n}} </dev/null 2>&1; "
                  f"printf '\\036E{n} %d\\036\\n' $?\n")
        try:
            self.wait_for(f"{MARK}B{n}{MARK}\n", timeout)
            m = self.wait_for(f"(?s)(.*?){MARK}E{n} (\\d+){MARK}\n", timeout)
        except ConsoleError:
            self.send("\x03")  # a command that hangs: interrupt it so the next one runs
            raise
        return int(m.group(2)), m.group(1)

    def check(self, command, timeout=60.0):
        """run(), failing unless the command exits 0; returns its output."""
        status, out = self.run(command, timeout)
        if status != 0:
            raise ConsoleError(f"{command!r} exited {status}: {out[-2000:]}")
        return out


def interactive(path):
    import termios
    import tty
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    fd = sys.stdin.fileno()
    old = termios.tcgetattr(fd)
    print("connected to the VM's console; Ctrl-] leaves it", flush=True)
    tty.setraw(fd)
    try:
        sock.sendall(b"\n")
        while True:
            ready, _, _ = select.select([sock, fd], [], [])
            if sock in ready:
                data = sock.recv(65536)
                if not data:
                    break
                os.write(sys.stdout.fileno(), data)
            if fd in ready:
                data = os.read(fd, 1024)
                if b"\x1d" in data:
                    break
                sock.sendall(data)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, old)
        sock.close()
        print()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--interactive":
        sys.exit(__doc__)
    interactive(sys.argv[2])
