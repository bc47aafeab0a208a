"""What listening for speaker announcements costs the adapter, in the e2e lab.

usage: /usr/bin/python3 bench/listener_cost.py [--rate N] [--seconds S] [ADAPTER]
Starts the adapter (default build/vexo-adapter) with two simulated speakers, waits for its first
reports, then measures the CPU time of all its threads (from /proc/PID/task/*/schedstat) over
three windows of S seconds (default 30):
  idle          nothing sent (the baseline of the same run: polling and the rest)
  other         N mDNS responses a second (default 100) for another service (_googlecast._tcp),
                as a busy home network carries: parsed and dropped
  known         N a second announcing a known speaker at the address it is reached at (what
                answers to other devices' questions look like): parsed, matched, not asked
Prints the adapter's threads and VmRSS, and the CPU per window and per packet over the idle
baseline. Needs root (network namespaces) and the speaker-sim build.
"""

import argparse
import socket
import struct
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import lab as labmod  # noqa: E402
from rss_lab import start_two_speaker_adapter, status  # noqa: E402


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(rname, rtype, ttl, rdata, flush=False):
    rclass = 1 | (0x8000 if flush else 0)
    return name(rname) + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def announcement(service, instance, host, ip, port):
    """An unsolicited response with PTR, SRV, TXT and A, as responders announce themselves."""
    full = f"{instance}.{service}.local"
    txt = b"".join(bytes([len(t)]) + t for t in (b"MODEL=Sim", b"MAC=000000000000", b"ver=1"))
    answers = [
        record(f"{service}.local", 12, 4500, name(full)),
        record(full, 33, 120, struct.pack(">HHH", 0, 0, port) + name(host), True),
        record(full, 16, 4500, txt, True),
        record(host, 1, 120, socket.inet_aton(ip), True),
    ]
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers)


def cpu_ns(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def window(pid, sock, packet, rate, seconds):
    """CPU ns of the adapter while `packet` (or nothing) is sent `rate` times a second."""
    start_cpu = cpu_ns(pid)
    start = time.monotonic()
    sent = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        if packet is None:
            time.sleep(0.1)
            continue
        due = int((now - start) * rate)
        while sent < due:
            sock.sendto(packet, ("224.0.0.251", 5353))
            sent += 1
        time.sleep(0.002)
    return cpu_ns(pid) - start_cpu, sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("adapter", nargs="?")
    args = parser.parse_args()
    adapter = Path(args.adapter or ROOT / "build" / "vexo-adapter").resolve()

    with tempfile.TemporaryDirectory(prefix="vexo-listen-") as tmp:
        lab = labmod.Lab(Path(tmp))
        try:
            proc, speakers = start_two_speaker_adapter(lab, [adapter])
            st = status(proc.pid)
            print(f"{adapter}: threads {st['Threads']}, VmRSS {st['VmRSS']}")

            with labmod.netns(lab.lan):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                            socket.inet_aton(lab.lan_ip))
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
            sock.bind((lab.lan_ip, 0))
            other = announcement("_googlecast._tcp", "Living-Room-TV", "tv.local",
                                 "10.213.250.7", 8009)
            known = announcement("_soundtouch._tcp", "Kitchen", "Kitchen.local",
                                 speakers[0].ip, 8090)
            idle, _ = window(proc.pid, sock, None, args.rate, args.seconds)
            print(f"idle  {args.seconds:.0f} s: {idle / 1e6:.1f} ms CPU")
            for label, packet in (("other", other), ("known", known)):
                used, sent = window(proc.pid, sock, packet, args.rate, args.seconds)
                extra = used - idle
                print(f"{label} {args.seconds:.0f} s, {sent} packets of {len(packet)} bytes: "
                      f"{used / 1e6:.1f} ms CPU, {extra / 1e6:.1f} ms over idle, "
                      f"{extra / max(sent, 1) / 1e3:.1f} us per packet")
            asked = lab.adapter_log().count("moved from")
            print(f"moves logged: {asked}")
        finally:
            lab.down()


if __name__ == "__main__":
    main()
