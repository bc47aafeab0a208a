"""Push channel in the lab: how soon a change made on a speaker reaches the bus, and what the
push connections cost the adapter while nothing happens.

usage: /usr/bin/python3 bench/push_lab_bench.py [--build DIR] [--speakers 20] [--changes 200]
                                                [--idle-seconds 60] [--runs 1] [--keep]
Needs root (it builds the end-to-end lab's network namespaces, tests/e2e/lab.py). Each run
builds two fresh labs, one after the other (their order alternates between runs): the adapter
with N speakers that have a push channel, and the same with speakers started with --no-push.
Nothing is left behind on exit, also on Ctrl-C or SIGTERM.

Figures per run:
- idle cost, in both labs: VmRSS of the adapter and the CPU it used (utime+stime in 10 ms
  ticks, and the threads' schedstat run time) over --idle-seconds with nothing changing, once
  every speaker was connected (or found without a channel) and first reported, starting 3 s
  after a polling pass (so a 60 s window holds exactly four passes). The adapter keeps polling
  every 15 s in both labs, so the difference is what push costs;
- latency, in the push lab: --changes volume changes, one speaker after another, each made
  through the speaker's control endpoint (POST /_sim/state, as if its buttons were pressed),
  timed from just before the request is written to the arrival of the adapter's
  evt.volume.report at a hub client; and, interleaved with them, the broker round trip: the
  same hub client publishing to a topic it subscribes and receiving it back (QoS 1, as the
  adapter's reports).
"""

import argparse
import http.client
import json
import os
import queue
import random
import shutil
import signal
import socket
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STARTUP = 10.0  # the adapter's start-up browse
PERIOD = 15.0   # the adapter's polling period


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build"), help="build dir (default build/)")
    p.add_argument("--speakers", type=int, default=20)
    p.add_argument("--changes", type=int, default=200)
    p.add_argument("--idle-seconds", type=float, default=60.0)
    p.add_argument("--runs", type=int, default=1, help="rounds of labs, one after the other")
    p.add_argument("--broker", choices=["both", "nodelay", "default"], default="both",
                   help="the broker's setting for the latency: set_tcp_nodelay true, "
                        "Mosquitto's default, or both (one more lab)")
    p.add_argument("--keep", action="store_true", help="keep the logs' folders")
    return p.parse_args()


ARGS = parse_args()
BUILD = Path(ARGS.build).resolve()
# lab.py takes its binaries from the environment when it is imported.
os.environ["VEXO_BUILD"] = str(BUILD)
os.environ["VEXO_SIM"] = str(BUILD / "tools" / "speaker-sim" / "speaker-sim")
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import helpers  # noqa: E402
import lab as labmod  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
ECHO_TOPIC = "bench/echo"


class Interrupted(BaseException):
    pass


def on_term(signum, frame):
    raise Interrupted(f"signal {signum}")


# -- /proc ---------------------------------------------------------------------------------------
def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def threads(pid):
    return len(list(Path(f"/proc/{pid}/task").iterdir()))


def cpu_ms(pid):
    """(utime+stime from /proc/PID/stat, sum of the threads' schedstat run times), in ms."""
    rest = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = (int(rest[11]) + int(rest[12])) * 1000.0 / CLK_TCK
    sched = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            sched += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return ticks, sched / 1e6


# -- the hub -------------------------------------------------------------------------------------
class Hub:
    """A hub client that stamps every message with its arrival time (time.monotonic)."""

    def __init__(self, lab):
        import paho.mqtt.client as mqtt
        self.messages = queue.Queue()
        with labmod.netns(lab.hub):
            self.client = mqtt.Client(client_id=f"bench-{uuid.uuid4().hex[:8]}")
            self.client.username_pw_set(labmod.BROKER_USER, labmod.BROKER_PASSWORD)
            self.client.on_message = lambda c, u, m: self.messages.put(
                (time.monotonic(), m.topic, m.payload))
            subscribed = queue.Queue()
            self.client.on_subscribe = lambda c, u, mid, granted: subscribed.put(mid)
            self.client.connect("127.0.0.1", lab.broker_port)
            # Paho leaves Nagle's algorithm on, which would put the hub's own acknowledgements
            # into the echo; a hub's C clients turn it off.
            self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.client.loop_start()
        self.client.subscribe([("pt:j1/mt:evt/rt:dev/#", 1), (ECHO_TOPIC, 1)])
        subscribed.get(timeout=10)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def drain(self):
        while True:
            try:
                self.messages.get_nowait()
            except queue.Empty:
                return

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no {what} within {timeout}s")
            try:
                at, topic, payload = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if pred(topic, payload):
                return at

    def echo(self):
        """Milliseconds from publishing on a subscribed topic to receiving it back."""
        token = uuid.uuid4().hex.encode()
        t0 = time.monotonic()
        self.client.publish(ECHO_TOPIC, token, qos=1)
        at = self.wait(lambda topic, payload: topic == ECHO_TOPIC and payload == token, 5,
                       "echo")
        return (at - t0) * 1000


def volume_report(device_id, level):
    topic = helpers.dev_evt(device_id)

    def pred(t, payload):
        if t != topic:
            return False
        try:
            env = json.loads(payload)
        except ValueError:
            return False
        return (env.get("type") == "evt.volume.report" and env.get("val") == level
                and not env.get("corid"))
    return pred


# -- one lab -------------------------------------------------------------------------------------
def wait_log_count(lab, text, n, timeout):
    deadline = time.monotonic() + timeout
    while lab.adapter_log().count(text) < n:
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}:\n"
                               f"{lab.adapter_log()[-3000:]}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{n} x {text!r} not seen within {timeout:.0f}s:\n"
                               f"{lab.adapter_log()[-3000:]}")
        time.sleep(0.1)


def start_lab(tmp, args, push, nodelay):
    lab = labmod.Lab(tmp)
    print(f"  lab {'with' if push else 'without'} push, broker "
          f"{'set_tcp_nodelay true' if nodelay else 'default'}: namespaces {lab.hub} {lab.lan}, "
          f"logs in {tmp}", flush=True)
    lab.up()
    opts = {} if push else {"no_push": True}
    speakers = [lab.start_speaker(f"BENCH{i:02d}", f"Speaker{i:02d}", **opts)
                for i in range(args.speakers)]
    lab.start_broker(nodelay=nodelay)
    hub = Hub(lab)
    lab.announce(speakers)
    # Info, as shipped: debug would log every request.
    lab.start_adapter(lab.workdir(log_level="info"))
    pid = lab.adapter.pid
    # Popen's child becomes "ip netns exec", which execs the adapter in place.
    labmod.wait_for(lambda: Path(f"/proc/{pid}/comm").read_text().strip() == "vexo-adapter",
                    5, "the adapter's exec")
    timeout = STARTUP + 30
    if push:
        wait_log_count(lab, "Push channel of BENCH", args.speakers, timeout)
    else:
        wait_log_count(lab, "has no push channel", args.speakers, timeout)
    # Start-up is over: the browse has ended and every speaker has been reported (the last of
    # the five first reports is mute).
    wait_log_count(lab, "No more entries.", 1, timeout)
    wait_log_count(lab, "New mute.report sent to quon", args.speakers, timeout)
    return lab, hub, speakers


def wait_pass(lab, speaker, timeout):
    """Returns once the adapter's next polling pass has read `speaker`'s now-playing."""
    log = speaker.proc.log_path
    reads = log.read_text(errors="replace").count("GET /now_playing")
    deadline = time.monotonic() + timeout
    while log.read_text(errors="replace").count("GET /now_playing") == reads:
        if time.monotonic() > deadline:
            raise RuntimeError(f"no polling pass within {timeout}s")
        time.sleep(0.05)


def idle(lab, speakers, args):
    # The window starts just after a pass, so that it holds whole passes only (a window of
    # 60 s holds exactly four), whatever the phase of the polling.
    pid = lab.adapter.pid
    wait_pass(lab, speakers[0], PERIOD + 5)
    time.sleep(3)
    before = cpu_ms(pid)
    t0 = time.monotonic()
    time.sleep(args.idle_seconds)
    after = cpu_ms(pid)
    minutes = (time.monotonic() - t0) / 60
    return {
        "rss_kib": rss_kib(pid),
        "threads": threads(pid),
        "ticks_ms_per_min": (after[0] - before[0]) / minutes,
        "sched_ms_per_min": (after[1] - before[1]) / minutes,
    }


def latency(lab, hub, speakers, args):
    """Per change: (ms to the report from just before the request, ms to the report from the
    request's answer, ms of the request itself); and the broker round trips in ms."""
    rng = random.Random(12)
    levels = {s.device_id: 30 for s in speakers}
    delays, echoes = [], []
    hub.drain()
    for i in range(args.changes):
        s = speakers[i % len(speakers)]
        echoes.append(hub.echo())
        # The echo leaves the broker's acknowledgement of the hub's publish unacknowledged for
        # the hub's delayed-ACK time (40 ms): a report sent within it would wait for it on a
        # broker with Nagle's algorithm on. Real hubs do not echo before every change.
        time.sleep(0.1)
        level = levels[s.device_id] = 31 + (levels[s.device_id] - 30) % 60
        body = json.dumps({"volume": level})
        with labmod.netns(lab.lan):
            conn = http.client.HTTPConnection(s.ip, 8090, timeout=5)
            conn.connect()
        try:
            t0 = time.monotonic()
            conn.request("POST", "/_sim/state", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            answered = time.monotonic()
        finally:
            conn.close()
        if resp.status != 200:
            raise RuntimeError(f"POST /_sim/state answered {resp.status}")
        at = hub.wait(volume_report(s.device_id, level), 20, f"volume {level} of {s.device_id}")
        delays.append(((at - t0) * 1000, (at - answered) * 1000, (answered - t0) * 1000))
        # Apart, so one change's report is not queued behind the previous one's.
        time.sleep(rng.uniform(0.01, 0.03))
    return delays, echoes


def run_lab(args, push, nodelay, measure_idle, measure_latency):
    tmp = Path(tempfile.mkdtemp(prefix="vexo-pushbench-"))
    lab = None
    try:
        lab, hub, speakers = start_lab(tmp, args, push, nodelay)
        r = {}
        if measure_idle:
            r["idle"] = idle(lab, speakers, args)
        if measure_latency:
            time.sleep(2)
            r["delays"], r["echoes"] = latency(lab, hub, speakers, args)
            r["rss_after_kib"] = rss_kib(lab.adapter.pid)
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}")
        hub.close()
        return r
    except Exception:
        if lab is not None and (tmp / "adapter.log").exists():
            print(f"--- adapter.log\n{lab.adapter_log()[-3000:]}", file=sys.stderr)
        raise
    finally:
        if lab is not None:
            lab.down_unbroken()
        if ARGS.keep:
            print(f"  logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


# -- report --------------------------------------------------------------------------------------
def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100 * len(s) + 0.5) - 1))]


def report_idle(push, nopush):
    for name, r in (("push off (--no-push speakers)", nopush["idle"]),
                    ("push on", push["idle"])):
        print(f"  idle, {name:30s} VmRSS {r['rss_kib']:6d} kB, {r['threads']} threads, "
              f"CPU per minute {r['ticks_ms_per_min']:6.1f} ms (ticks) "
              f"{r['sched_ms_per_min']:6.1f} ms (schedstat)")
    a, b = push["idle"], nopush["idle"]
    print(f"  push on - push off: VmRSS {a['rss_kib'] - b['rss_kib']:+d} kB, CPU per minute "
          f"{a['ticks_ms_per_min'] - b['ticks_ms_per_min']:+.1f} ms (ticks) "
          f"{a['sched_ms_per_min'] - b['sched_ms_per_min']:+.1f} ms (schedstat); "
          f"VmRSS after the changes {push['rss_after_kib']} kB")


def report_latency(name, r):
    d = [x[0] for x in r["delays"]]
    lo = [x[1] for x in r["delays"]]
    post = [x[2] for x in r["delays"]]
    e = r["echoes"]
    print(f"  broker {name}:")
    print(f"    broker round trip      p50 {pct(e, 50):7.2f} ms  p99 {pct(e, 99):7.2f} ms  "
          f"max {max(e):7.2f} ms")
    print(f"    change -> report       p50 {pct(d, 50):7.2f} ms  p99 {pct(d, 99):7.2f} ms  "
          f"max {max(d):7.2f} ms  (from just before the request)")
    print(f"    answer -> report       p50 {pct(lo, 50):7.2f} ms  p99 {pct(lo, 99):7.2f} ms  "
          f"(from the request's answer)")
    print(f"    the request itself     p50 {pct(post, 50):7.2f} ms  p99 {pct(post, 99):7.2f} ms")
    over = pct(d, 50) - pct(e, 50)
    print(f"    goal: p50 at most 20 ms over the broker round trip: {over:+.2f} ms, "
          f"{'met' if over <= 20 else 'NOT met'}; every report within 500 ms: "
          f"{'met' if max(d) <= 500 else 'NOT met'}")


def main():
    if os.geteuid() != 0:
        sys.exit("push_lab_bench.py needs root to build network namespaces")
    for b in (labmod.ADAPTER, labmod.SIM):
        if not b.exists():
            sys.exit(f"build first: {b} is missing")
    signal.signal(signal.SIGTERM, on_term)
    print(f"machine: nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}; "
          f"build {BUILD}", flush=True)
    for i in range(1, ARGS.runs + 1):
        nodelay = ARGS.broker != "default"
        # (push, broker nodelay, idle, latency); the idle pair's order alternates between runs,
        # so a drift in the machine's load shows.
        labs = [(True, nodelay, True, True), (False, nodelay, True, False)]
        if i % 2 == 0:
            labs.reverse()
        if ARGS.broker == "both":
            labs.append((True, False, False, True))
        try:
            results = {lab[:2]: run_lab(ARGS, *lab) for lab in labs}
        except (KeyboardInterrupt, Interrupted) as e:
            print(f"interrupted ({str(e) or 'Ctrl-C'}); lab removed", file=sys.stderr)
            sys.exit(130)
        print(f"run {i}: {ARGS.speakers} speakers, {ARGS.changes} changes, idle "
              f"{ARGS.idle_seconds:.0f} s; load average at the end {os.getloadavg()[0]:.2f}")
        report_idle(results[(True, nodelay)], results[(False, nodelay)])
        for (push, nd), r in results.items():
            if push and "delays" in r:
                report_latency("set_tcp_nodelay true" if nd else "default (Nagle on)", r)

if __name__ == "__main__":
    main()
