"""Resident memory of a process holding the push service (bench/push_idle) while one hostile peer
floods it, against the same process with a quiet peer, in the same run.

usage: /usr/bin/python3 bench/push_flood.py [--seconds S] [--build DIR]

Each mode is a WebSocket server on a free loopback port (127.0.0.1 only) that completes the
handshake, sends one text message (push_idle waits for it), then:
  idle      reads what the client sends and sends nothing more
  pings     floods pings of 125 bytes and never reads (its receive buffer is 4 KiB)
  large     sends 64 KiB messages (the bound) back to back, reading what comes
  oversize  sends frames announcing 1 MiB, back to back, every connection
and push_idle holds a connection to it for S seconds and reports its VmRSS and VmHWM and the
most the service held in buffers. Needs the build's push_idle (-DVEXO_BENCH=ON).
"""

import argparse
import base64
import hashlib
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SENT = {"bytes": 0}  # what the hostile peer got into the client's socket, all connections
SENT_LOCK = threading.Lock()


def send(conn, data):
    conn.sendall(data)
    with SENT_LOCK:
        SENT["bytes"] += len(data)


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def handshake(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        head += chunk
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                 b"\r\nSec-WebSocket-Protocol: gabbo\r\n\r\n" + frame(1, b"<updates/>"))
    return True


def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn, mode, stop):
    try:
        if not handshake(conn):
            return
        if mode == "idle":
            drain(conn)
        elif mode == "pings":
            block = b"".join(frame(9, b"p" * 125) for _ in range(512))
            while not stop.is_set():
                send(conn, block)
        elif mode == "large":
            threading.Thread(target=drain, args=(conn,), daemon=True).start()
            message = frame(1, b"L" * (64 * 1024))
            while not stop.is_set():
                send(conn, message)
        elif mode == "oversize":
            threading.Thread(target=drain, args=(conn,), daemon=True).start()
            header = struct.pack("!BBQ", 0x81, 127, 1 << 20)
            while not stop.is_set():
                send(conn, header + b"o" * 65536)
    except OSError:
        pass  # the client closed it, as it should
    finally:
        conn.close()


def server(mode, stop):
    lsock = socket.socket()
    if mode == "pings":
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    lsock.settimeout(0.2)

    def accept():
        while not stop.is_set():
            try:
                conn, _ = lsock.accept()
            except socket.timeout:
                continue
            conn.settimeout(None)
            threading.Thread(target=serve, args=(conn, mode, stop), daemon=True).start()
        lsock.close()

    threading.Thread(target=accept, daemon=True).start()
    return lsock.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--build", default=str(ROOT / "build-bench"))
    args = parser.parse_args()
    idle = Path(args.build) / "push_idle"
    results = {}
    for mode in ("idle", "pings", "large", "oversize"):
        stop = threading.Event()
        SENT["bytes"] = 0
        port = server(mode, stop)
        try:
            out = subprocess.run([str(idle), "--seconds", str(args.seconds), "--port", str(port),
                                  "127.0.0.1"], check=True, capture_output=True, text=True)
        finally:
            stop.set()
        # The service's warnings (a misbehaving peer closed) come on the same output.
        line = next(x for x in out.stdout.splitlines() if x.startswith("push="))
        warnings = sum(1 for x in out.stdout.splitlines() if "[warning]" in x)
        results[mode] = dict(item.split("=") for item in line.split())
        print(f"{mode:9} {line} warnings={warnings} peer_sent_mib={SENT['bytes'] / 2**20:.0f}",
              flush=True)
    base = int(results["idle"]["hwm_kb"])
    for mode in ("pings", "large", "oversize"):
        hwm = int(results[mode]["hwm_kb"])
        rss = int(results[mode]["rss_kb"])
        print(f"{mode:9} peak RSS {hwm - base:+d} KiB, RSS at the end "
              f"{rss - int(results['idle']['rss_kb']):+d} KiB against idle")


if __name__ == "__main__":
    sys.exit(main())
