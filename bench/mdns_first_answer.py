"""How soon a browse delivers speakers that were on the network before it began.

usage: /usr/bin/python3 bench/mdns_first_answer.py [--querier BIN]... [--rounds 10]
Needs root: it builds a lab of two network namespaces joined by a veth pair, three
python3-zeroconf responders (tests/discovery/mdns/zeroconf_responder.py, one speaker each) in one, and
runs each querier in the other; nothing is sent on the machine's own interfaces, and the lab is
removed on exit, also on Ctrl-C or SIGTERM.

Queriers: each --querier is a build of bench/mdns_first_answer.cpp (default
build-bench/mdns_first_answer); the baseline is python3-zeroconf's own ServiceBrowser started
the same way, timed from its start to each service added. Two cases, each querier run after a
set-up of its own:
- "just announced": every responder announces its speaker again right before the browse (as
  after a power cut, or when another device has just asked), so for a second a responder may
  not multicast those records again;
- "quiet": the last announcement is 2 s old.
Figures: milliseconds from the start of the browse to the first and to the last of the three
speakers, median and maximum over the rounds, and the median's ratio to the baseline's.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RESPONDER = ROOT / "tests" / "discovery" / "mdns" / "zeroconf_responder.py"
PYTHON = "/usr/bin/python3"
TAG = str(os.getpid())
NS_SPEAKERS, NS_QUERIER = f"vx-mdnsb-s-{TAG}", f"vx-mdnsb-q-{TAG}"
IF_SPEAKERS, IF_QUERIER = f"vxbs{TAG}", f"vxbq{TAG}"
ADDR_SPEAKERS, ADDR_QUERIER = "10.213.9.1", "10.213.9.2"
NAMES = ["Living Room", "Kitchen", "Bath"]
BROWSE_MS = 2500

BASELINE = r"""
import sys, time, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
start = time.monotonic()
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        ms = (time.monotonic() - start) * 1000
        print("%.1f %s" % (ms, name.split("._soundtouch")[0]), flush=True)
browser = ServiceBrowser(zc, "_soundtouch._tcp.local.", handlers=[changed])
time.sleep(int(sys.argv[2]) / 1000)
browser.cancel()
zc.close()
"""


def sh(*args, check=True):
    subprocess.run(list(args), check=check, capture_output=True, text=True)


def lab_up():
    sh("ip", "netns", "add", NS_SPEAKERS)
    sh("ip", "netns", "add", NS_QUERIER)
    sh("ip", "link", "add", IF_SPEAKERS, "netns", NS_SPEAKERS, "type", "veth",
       "peer", "name", IF_QUERIER, "netns", NS_QUERIER)
    for ns, itf, addr in ((NS_SPEAKERS, IF_SPEAKERS, ADDR_SPEAKERS),
                          (NS_QUERIER, IF_QUERIER, ADDR_QUERIER)):
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", itf)
        sh("ip", "-n", ns, "link", "set", itf, "multicast", "on", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", itf)


def lab_down(responders):
    for r in responders:
        if r.poll() is None:
            r.stdin.close()
    for r in responders:
        try:
            r.wait(timeout=5)
        except subprocess.TimeoutExpired:
            r.kill()
            r.wait()
    sh("ip", "netns", "del", NS_SPEAKERS, check=False)
    sh("ip", "netns", "del", NS_QUERIER, check=False)


def start_responder(name):
    p = subprocess.Popen(["ip", "netns", "exec", NS_SPEAKERS, PYTHON, str(RESPONDER),
                          ADDR_SPEAKERS, name],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        raise RuntimeError("responder for %s did not start" % name)
    return p


def announce(responders):
    for r in responders:
        r.stdin.write("announce\n")
        r.stdin.flush()
    for r in responders:
        if r.stdout.readline().strip() != "announced":
            raise RuntimeError("a responder did not announce")


def browse(cmd):
    out = subprocess.run(["ip", "netns", "exec", NS_QUERIER] + cmd, check=True,
                         capture_output=True, text=True, timeout=30).stdout
    times = {}
    for line in out.splitlines():
        ms, name = line.split(" ", 1)
        times.setdefault(name, float(ms))
    if sorted(times) != sorted(NAMES):
        raise RuntimeError("%s found %s" % (cmd[0], sorted(times)))
    return min(times.values()), max(times.values())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--querier", action="append",
                   help="a build of bench/mdns_first_answer.cpp (repeatable)")
    p.add_argument("--rounds", type=int, default=10)
    a = p.parse_args()
    queriers = a.querier or [str(ROOT / "build-bench" / "mdns_first_answer")]
    if os.geteuid() != 0:
        sys.exit("needs root: it builds network namespaces")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    commands = {"python3-zeroconf (baseline)": [PYTHON, "-c", BASELINE, ADDR_QUERIER,
                                                str(BROWSE_MS)]}
    for q in queriers:
        commands[q] = [str(Path(q).resolve()), IF_QUERIER, str(BROWSE_MS)]
    results = {(case, name): [] for case in ("just announced", "quiet") for name in commands}
    responders = []
    try:
        lab_up()
        responders = [start_responder(n) for n in NAMES]
        for _ in range(a.rounds):
            for case in ("just announced", "quiet"):
                for name, cmd in commands.items():
                    announce(responders)
                    if case == "quiet":
                        time.sleep(2.0)
                    results[(case, name)].append(browse(cmd))
    finally:
        lab_down(responders)

    print("| case | querier | first: median / max (ms) | last: median / max (ms) "
          "| last, median / baseline |")
    print("|---|---|---|---|---|")
    for case in ("just announced", "quiet"):
        base = statistics.median(t[1] for t in results[(case, "python3-zeroconf (baseline)")])
        for name in commands:
            r = results[(case, name)]
            first = [t[0] for t in r]
            last = [t[1] for t in r]
            print("| %s | %s | %.0f / %.0f | %.0f / %.0f | %.2f |" % (
                case, name, statistics.median(first), max(first), statistics.median(last),
                max(last), statistics.median(last) / base))


if __name__ == "__main__":
    main()
