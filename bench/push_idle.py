"""Idle cost of the push channel: resident memory and CPU of a process holding push connections
to 20 simulated speakers, against the same process without them.

usage: /usr/bin/python3 bench/push_idle.py [--speakers N] [--seconds S] [--build DIR]
Needs root: the speakers and the measured process run in a network namespace of their own
(loopback only), removed afterwards. Needs the build's push_idle (-DVEXO_BENCH=ON) and
speaker-sim.
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--speakers", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--build", default=str(ROOT / "build-bench"))
    args = parser.parse_args()
    build = Path(args.build)
    sim = build / "tools" / "speaker-sim" / "speaker-sim"
    idle = build / "push_idle"
    ns = f"vx-pushbench-{os.getpid()}"
    procs = []
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        ips = [f"127.0.0.{10 + i}" for i in range(args.speakers)]
        for i, ip in enumerate(ips):
            p = subprocess.Popen(["ip", "netns", "exec", ns, str(sim), "--address", ip, "--port",
                                  "8090", "--device-id", f"BENCH{i:07d}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            procs.append(p)
            line = p.stdout.readline().decode()
            if "listening" not in line:
                raise RuntimeError(f"speaker-sim on {ip} did not start: {line!r}")
        for mode in (["--no-push"], []):
            out = subprocess.run(["ip", "netns", "exec", ns, str(idle), "--seconds",
                                  str(args.seconds)] + mode + ips,
                                 check=True, capture_output=True, text=True)
            print(out.stdout.strip(), flush=True)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    sys.exit(main())
