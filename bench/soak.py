"""A month on the hub in two hours: the real adapter in the network-namespace lab with 20
simulated speakers and a real Mosquitto broker, under a seeded mix of faults, a steady stream of
commands and of changes made on the speakers, and hostile envelopes on the bus.

usage: /usr/bin/python3 bench/soak.py [--minutes 120] [--seed S] [--binary build/vexo-adapter]
           [--sim PATH] [--speakers 20] [--json FILE] [--plot FILE] [--keep DIR]
Needs root (the lab's network namespaces; nothing is sent on the machine's own interfaces) and
Debian's python3 with python3-paho-mqtt, python3-zeroconf and python3-matplotlib (--plot none
skips the plot). Exits 0 only on a pass; the last line gives the verdict and the figures.

What happens, driven by one random generator seeded with --seed (printed first):
- faults, one every 20 to 60 s, at most four at a time: a speaker switched off for 30 s to 5 min
  (its address silent, no mDNS goodbye) and back at the same address, announced; a move to a new
  address, announced or not (found only by a browse); two speakers swapping addresses, announced
  or not; HTTP answers that hang for 20 s to 2 min; the push connection dropped (orderly or by a
  reset); a malformed, oversized, non-UTF-8 or unreadable push frame, or a frame of 1,000 empty
  volume updates; a push peer that floods pings and never reads, for a minute;
- the broker restarted every 10 to 20 min;
- about one command a second (volume and mute set, and every get_report of the media player
  that answers without a designed wait) to a speaker that is up, and a change made on a speaker
  (volume, mute, play state, as its buttons would) every 2 s, to be pushed;
- about one hostile envelope a second from the bus fuzzer (tests/e2e/bus_fuzz.py), addressed to
  the adapter and to speakers that do not exist; scans are left out, since a scan rewrites the
  speaker list with whatever answers at that moment;
- every 10 s a sample of the adapter's VmRSS, VmHWM, threads, open descriptors and CPU time.
The adapter runs with the Environment= settings of packaging/vexo-adapter.service, as on the hub.
A speaker is "up" once the adapter reaches it again after its fault: a cmd.volume.get_report is
answered, its push channel is open (made anew after a frame that left it mid-frame) and a change
made on it is pushed. Every 10 min no new fault starts until all are over and
every speaker is up; then 30 s of quiet (commands and changes go on) show the descriptors and
threads that the adapter holds with nothing wrong.

Verdict (each check says why it failed):
- the adapter neither crashed nor was restarted, and stops on SIGTERM within 2 s with status 0;
- after the warm-up (10 min), resident memory grows by less than 256 KiB per hour (least-squares
  slope) and never exceeds the level at the end of the warm-up by more than 2 MiB;
- in every quiet window the descriptors and threads come back to the baseline of the first one
  (taken before any fault);
- at least 99.9 % of the commands get their report within 2 s, and every change is reported
  within 2 s; every speaker is up again within 5 min of the end of its fault;
- at the end both data files parse, and state.xml lists every speaker at its final address.
Runs shorter than 120 min scale every period and duration (with floors where the adapter's own
timings would make a shorter one meaningless) and the slope bound with them, so that the growth
allowed over the measured window stays 256 KiB per hour of a full run's window; the other
bounds stay as they are.
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FULL_MINUTES = 120.0
KIB = 1024
COMMAND_BOUND = 2.0      # s: a command's report, and a change's
COMMAND_SHARE = 0.999    # of the commands reported within the bound
LATE_WAIT = 30.0         # s: a report later than the bound is still waited for this long
RECOVERY_BOUND = 300.0   # s: from the end of a fault to the speaker up again
SLOPE_KIB_PER_H = 256.0
MAX_GROWTH_KIB = 2048
BUSY_AFTER = 3.0         # s: a speaker is left alone after a command or change to it
STOP_BOUND = 2.0         # s: SIGTERM to exit


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=FULL_MINUTES)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--binary", default=str(ROOT / "build" / "vexo-adapter"))
    p.add_argument("--sim", default=None,
                   help="speaker simulator (default: tools/speaker-sim/ of the binary's build)")
    p.add_argument("--speakers", type=int, default=20)
    p.add_argument("--json", default=None, help="samples and events (default: none)")
    p.add_argument("--plot", default=str(ROOT / "bench" / "soak.png"),
                   help="PNG of the run, or 'none'")
    p.add_argument("--keep", type=Path, default=None, help="copy the lab's logs to DIR")
    return p.parse_args(argv)


sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import bus_fuzz  # noqa: E402
import lab as labmod  # noqa: E402
from helpers import ADAPTER_CMD, dev_cmd  # noqa: E402

# The adapter runs with the environment its systemd unit gives it on the hub.
UNIT_ENV = labmod.unit_environment()

ARGS = parse_args() if __name__ == "__main__" else None
if ARGS is not None:
    # The lab starts whatever these name.
    labmod.ADAPTER = Path(ARGS.binary).resolve()
    labmod.SIM = (Path(ARGS.sim).resolve() if ARGS.sim else
                  labmod.ADAPTER.parent / "tools" / "speaker-sim" / "speaker-sim")

# The fuzzer's "live" speaker is one the lab does not have: hostile envelopes must not hold the
# workers of the speakers whose commands are timed.
bus_fuzz.LIVE_ID = "SOAKFUZZ0001"
FUZZ_LEFT_OUT = {"cmd.system.sync"}


class Plan:
    """Periods and durations of a run of `minutes`, scaled from the two-hour run."""

    def __init__(self, minutes):
        self.minutes = minutes
        s = self.scale = minutes / FULL_MINUTES

        def scaled(seconds, floor):
            return max(floor, seconds * s)

        self.duration = minutes * 60
        self.warmup = scaled(600, 60)
        self.sample_every = scaled(10, 2)
        self.fault_gap = (scaled(20, 4), scaled(60, 10))
        self.max_faults = 4
        self.power_off = (scaled(30, 8), scaled(300, 20))
        self.hang = (scaled(20, 6), scaled(120, 15))
        self.ping_flood = scaled(60, 20)
        self.broker_every = (scaled(600, 50), scaled(1200, 70))
        self.broker_down = (1.0, 5.0)
        self.quiet_every = scaled(600, 60)
        self.quiet_hold = scaled(30, 12)
        self.command_every = 1.0
        self.change_every = 2.0
        self.fuzz_every = 1.0
        # The slope bound, so that the growth it allows over the measured window is that of a
        # full run's window.
        self.slope_kib_per_h = SLOPE_KIB_PER_H * (FULL_MINUTES * 60 - 600) / max(
            1.0, self.duration - self.warmup)

    def as_dict(self):
        return {k: v for k, v in vars(self).items()}


# -- /proc ---------------------------------------------------------------------------------------
def proc_sample(pid):
    status = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        status[key] = value.split()
    rest = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return {
        "rss_kib": int(status["VmRSS"][0]),
        "hwm_kib": int(status["VmHWM"][0]),
        # Anonymous pages are the heap and the stacks; the rest of VmRSS is pages of the binary
        # and its libraries, touched once and bounded by their size.
        "anon_kib": int(status["RssAnon"][0]),
        "threads": int(status["Threads"][0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "cpu_s": (int(rest[11]) + int(rest[12])) / ticks,
    }


def fd_kinds(pid):
    """The adapter's descriptors by kind ("tcp ->8080" a connection to a port, "udp
    224.0.0.251:5353" a socket bound there, "pipe", a file's path, ...): what a quiet window
    holds, to tell a leak by."""
    sockets = {}
    for proto in ("tcp", "udp", "tcp6", "udp6", "unix", "netlink", "raw"):
        try:
            lines = Path(f"/proc/{pid}/net/{proto}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if proto == "unix":
                sockets[f[6]] = "unix"
            elif proto == "netlink":
                sockets[f[9]] = "netlink"
            else:
                local, remote = _endpoint(f[1]), _endpoint(f[2])
                sockets[f[9]] = (f"{proto} ->{remote.rsplit(':', 1)[1]}"
                                 if not remote.startswith("0.0.0.0") else f"{proto} {local}")
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            kinds[sockets.get(target[8:-1], "socket")] += 1
        elif target.startswith("pipe:["):
            kinds["pipe"] += 1
        else:
            kinds[target] += 1
    return dict(kinds)


def _endpoint(hex_text):
    addr, port = hex_text.split(":")
    if len(addr) != 8:
        return f"[{addr}]:{int(port, 16)}"
    ip = ".".join(str(int(addr[i:i + 2], 16)) for i in (6, 4, 2, 0))
    return f"{ip}:{int(port, 16)}"


def slope_per_hour(points):
    """Least-squares slope of (t in s, value) points, per hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    if den == 0:
        return 0.0
    return sum((t - mt) * (v - mv) for t, v in points) / den * 3600


# -- the hub ---------------------------------------------------------------------------------------
class Hub:
    """The hub's side of the bus: sends commands, stamps every report with its arrival time and
    hands it to `on_report`; reconnects by itself after a broker restart."""

    def __init__(self, lab, on_report):
        import paho.mqtt.client as mqtt
        self.on_report = on_report
        self.connected = threading.Event()
        with labmod.netns(lab.hub):
            self.client = mqtt.Client(client_id=f"soak-hub-{uuid.uuid4().hex[:8]}")
        self.client.username_pw_set(labmod.BROKER_USER, labmod.BROKER_PASSWORD)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = lambda c, u, rc: self.connected.clear()
        self.client.on_subscribe = lambda c, u, mid, granted: self.connected.set()
        self.client.on_message = self._on_message
        with labmod.netns(lab.hub):
            self.client.connect("127.0.0.1", lab.broker_port)
            self.client.loop_start()
        if not self.connected.wait(10):
            raise RuntimeError("the hub client did not connect")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe([("pt:j1/mt:evt/rt:dev/#", 1), ("pt:j1/mt:evt/rt:ad/#", 1),
                              ("soak/reply", 1)])

    def _on_message(self, client, userdata, m):
        at = time.monotonic()
        try:
            env = json.loads(m.payload)
        except (ValueError, RecursionError):  # the fuzzer's own envelopes pass by too
            return
        if isinstance(env, dict):
            self.on_report(at, m.topic, env)

    def send(self, topic, type_, serv, val_t, val, resp_to=None):
        uid = str(uuid.uuid4())
        env = {"type": type_, "serv": serv, "val_t": val_t, "val": val, "tags": None,
               "props": None, "ver": "1", "corid": "", "ctime": "2026-01-01T00:00:00Z",
               "uid": uid}
        if resp_to:
            env["resp_to"] = resp_to
        self.client.publish(topic, json.dumps(env), qos=1)
        return uid

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class FuzzBus:
    """The fuzzer's own client, apart from the hub's: the broker may drop a client for what it
    publishes (a topic it refuses), and that must not cut the hub off."""

    def __init__(self, lab):
        import paho.mqtt.client as mqtt
        with labmod.netns(lab.hub):
            self.client = mqtt.Client(client_id=f"soak-fuzz-{uuid.uuid4().hex[:8]}")
        self.client.username_pw_set(labmod.BROKER_USER, labmod.BROKER_PASSWORD)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        # What cannot be sent while the broker is away is dropped, not kept for later.
        self.client.max_queued_messages_set(64)
        with labmod.netns(lab.hub):
            self.client.connect("127.0.0.1", lab.broker_port)
            self.client.loop_start()

    def publish(self, topic, payload):
        try:
            self.client.publish(topic, payload, qos=0)
        except (ValueError, TypeError):
            pass  # paho refuses some topics itself (wildcards, empty ones)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class SoakFuzzer(bus_fuzz.Fuzzer):
    def next(self):
        while True:
            topic, data = super().next()
            if not (set(self.labels) & FUZZ_LEFT_OUT):
                return topic, data

    def extremes(self):
        for topic, data in super().extremes():
            if b"cmd.system.sync" not in data:
                yield topic, data


# -- the run ---------------------------------------------------------------------------------------
class RigError(Exception):
    """The soak's own machinery failed (not the adapter)."""


class SpeakerSlot:
    def __init__(self, speaker, announcer):
        self.sp = speaker
        self.announcer = announcer
        self.status = "up"      # up | fault | recovering | lost
        self.busy_until = 0.0   # a command or change pending, or just resolved
        self.pending = 0
        self.last_push_fault = -1e9
        # The simulator's push handshake count when a frame left the channel mid-frame: the
        # adapter then reads what the speaker pushes next as the rest of that frame, until the
        # stream no longer parses and it connects anew. Up again only after that handshake.
        self.desynced_at = None

    @property
    def device_id(self):
        return self.sp.device_id


class Soak:
    COMMANDS = [
        # (type, value type, value maker, report type), weights beside
        ("cmd.volume.set", "int", lambda r: r.randrange(0, 101), "evt.volume.report", 4),
        ("cmd.volume.get_report", "null", lambda r: None, "evt.volume.report", 2),
        ("cmd.mute.set", "bool", lambda r: r.random() < 0.5, "evt.mute.report", 2),
        ("cmd.mute.get_report", "null", lambda r: None, "evt.mute.report", 1),
        ("cmd.playback.get_report", "null", lambda r: None, "evt.playback.report", 1),
        ("cmd.metadata.get_report", "null", lambda r: None, "evt.metadata.report", 1),
        ("cmd.playbackmode.get_report", "null", lambda r: None, "evt.playbackmode.report", 1),
    ]
    FAULTS = [  # kind, weight
        ("power_off", 2), ("move_announced", 2), ("move_quiet", 2), ("swap_announced", 1),
        ("swap_quiet", 1), ("http_hang", 2), ("push_drop", 2), ("bad_frame", 3),
        ("ping_flood", 1),
    ]
    BAD_FRAMES = [
        ("malformed", {"frame": "bad_opcode"}), ("malformed", {"frame": "reserved_bits"}),
        ("malformed", {"frame": "masked", "close": True}), ("malformed", {"frame": "truncated"}),
        ("malformed", {"frame": "huge_length"}), ("oversize", {"kib": 65}),
        ("oversize", {"kib": 1024, "fragments": 16}), ("invalid_utf8", {"variant": "bytes"}),
        ("invalid_utf8", {"variant": "surrogate"}), ("bad_xml", {"variant": "unclosed"}),
        ("bad_xml", {"variant": "entity_bomb"}), ("bad_xml", {"variant": "deep_nesting"}),
        ("empty_volume_flood", {"count": 1000}),
    ]

    def __init__(self, lab, plan, seed, n_speakers, log):
        self.lab, self.plan, self.seed, self.log = lab, plan, seed, log
        self.rng = random.Random(seed)
        self.n_speakers = n_speakers
        self.mu = threading.Lock()
        self.slots = []
        self.t0 = None
        # Addresses of the lan side not in use, oldest freed first: an address a speaker just
        # left is not given to another one at once.
        subnet = lab.lan_ip.rsplit(".", 1)[0]
        self.free_ips = collections.deque(f"{subnet}.{h}" for h in range(10, 200))
        self.samples, self.faults, self.brokers, self.quiet = [], [], [], []
        self.commands, self.changes, self.probes_sent = [], [], 0
        self.pending_cmds = {}     # uid -> record (commands and probes)
        self.pending_changes = {}  # (device id, report type) -> record
        self.last_value = {}       # (device id, report type) -> last value reported
        self.rig_errors = []
        self.bus_up = threading.Event()
        self.bus_up.set()
        self.stopping = threading.Event()
        self.threads = []
        self.fuzz_counts = {"messages": 0, "bytes": 0}
        self.adapter_exit = None

    def now(self):
        return time.monotonic() - self.t0

    # -- the lab -------------------------------------------------------------------------------
    def take_ip(self):
        with self.mu:
            ip = self.free_ips.popleft()
        labmod.sh("ip", "netns", "exec", self.lab.lan, "ip", "addr", "add", f"{ip}/24", "dev",
                  self.lab.lan_if)
        self.lab.lan_addrs.append(ip)
        return ip

    def give_ip(self, ip):
        self.lab.remove_address(ip)
        with self.mu:
            self.free_ips.append(ip)

    def start_sim(self, device_id, name, ip):
        args = [labmod.SIM, "--address", ip, "--port", "8090", "--device-id", device_id,
                "--name", name]
        p = self.lab.spawn(self.lab.lan, args, f"speaker-{device_id}-{len(self.lab.procs)}.log",
                           stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        if "listening" not in line:
            raise RigError(f"speaker-sim {device_id} did not start at {ip}: {line!r}")
        sp = labmod.Speaker(self.lab, ip, device_id, name, p)
        sp.set_state(standby=False, play_status="PLAY_STATE")
        return sp

    def announce(self, sp, quiet=False):
        return self.lab.announce([sp], quiet=quiet)

    @staticmethod
    def kill(p):
        if p is not None and p.poll() is None:
            p.kill()
            p.wait(5)

    def start(self):
        lab = self.lab
        lab.start_broker()
        for i in range(self.n_speakers):
            device_id = f"SOAK{i + 1:08d}"
            sp = self.start_sim(device_id, f"Soak {i + 1:02d}", self.take_ip())
            self.slots.append(SpeakerSlot(sp, self.announce(sp)))
        self.wd = lab.workdir(log_level="info", log_file=str(lab.tmp / "work" / "data" /
                                                             "adapter.log"))
        self.log_file = self.wd / "data" / "adapter.log"
        self.hub = Hub(lab, self.on_report)
        self.fuzz_bus = FuzzBus(lab)
        self.t0 = time.monotonic()
        lab.start_adapter(self.wd, env=UNIT_ENV)
        pid = lab.adapter.pid
        labmod.wait_for(lambda: Path(f"/proc/{pid}/comm").read_text().strip() == "vexo-adapter",
                        5, "the adapter's exec")
        self.pid = pid
        # The start-up browse finds them all; each is up once it answers and pushes.
        deadline = time.monotonic() + 90
        waiting = list(self.slots)
        while waiting:
            if time.monotonic() > deadline:
                raise RigError("not every speaker answered after start-up: " +
                               ", ".join(s.device_id for s in waiting))
            self.check_adapter()
            waiting = [s for s in waiting if not self.reached(s, timeout=2.0)]
        self.log(f"start-up: {len(self.slots)} speakers up after {self.now():.1f} s")

    # -- the bus -------------------------------------------------------------------------------
    def on_report(self, at, topic, env):
        corid = env.get("corid")
        type_ = env.get("type", "")
        device_id = topic.rsplit("ad:", 1)[-1] if "/sv:media_player/" in topic else None
        with self.mu:
            if device_id is not None and type_.endswith(".report"):
                self.last_value[(device_id, type_)] = env.get("val")
            if corid and corid in self.pending_cmds:
                rec = self.pending_cmds[corid]
                if type_ == rec["report"] and rec.get("delay") is None:
                    rec["delay"] = at - rec["sent"]
                    rec["event"].set()
                return
            if corid or device_id is None:
                return
            rec = self.pending_changes.get((device_id, type_))
            if rec is not None and env.get("val") == rec["value"] and rec.get("delay") is None:
                rec["delay"] = at - rec["sent"]
                rec["event"].set()

    def send_command(self, slot, type_, val_t, val, report, probe=False):
        rec = {"t": None, "speaker": slot.device_id, "type": type_, "report": report,
               "delay": None, "event": threading.Event(), "probe": probe}
        with self.mu:
            rec["sent"] = time.monotonic()
            rec["t"] = rec["sent"] - self.t0
            uid = self.hub.send(dev_cmd(slot.device_id), type_, "media_player", val_t, val)
            self.pending_cmds[uid] = rec
        return uid, rec

    def reached(self, slot, timeout):
        """A cmd.volume.get_report answered within `timeout`, and the push channel open (made
        anew, after a frame that left it mid-frame)."""
        _, rec = self.send_command(slot, "cmd.volume.get_report", "null", None,
                                   "evt.volume.report", probe=True)
        self.probes_sent += 1
        if not rec["event"].wait(timeout):
            return False
        try:
            push = slot.sp.push_state()
        except OSError:
            return False
        if slot.desynced_at is not None:
            if push.get("handshakes", 0) <= slot.desynced_at:
                return False
            slot.desynced_at = None
        return push.get("connections", 0) >= 1

    def pushes(self, slot, rng):
        """A change made on the speaker is reported within the bound: its push channel carries
        changes again (one that a broken frame left open may still be swallowing them)."""
        rec = self.change(slot, "volume", rng, probe=True)
        return rec is not None and rec["event"].wait(COMMAND_BOUND)

    # -- the streams -----------------------------------------------------------------------------
    def idle_slots(self, now):
        return [s for s in self.slots if s.status == "up" and s.pending == 0
                and s.busy_until <= now]

    def command_tick(self):
        now = time.monotonic()
        with self.mu:
            slots = self.idle_slots(now)
            if not slots:
                return
            slot = self.rng.choice(slots)
            slot.pending += 1
            slot.busy_until = now + BUSY_AFTER
        kinds = self.COMMANDS
        type_, val_t, make, report, _ = self.rng.choices(kinds, [k[4] for k in kinds])[0]
        _, rec = self.send_command(slot, type_, val_t, make(self.rng), report)
        self.commands.append(rec)

    def change_tick(self):
        now = time.monotonic()
        with self.mu:
            slots = self.idle_slots(now)
            if not slots:
                return
            slot = self.rng.choice(slots)
            slot.pending += 1
            slot.busy_until = now + BUSY_AFTER
        kind = self.rng.choices(["volume", "muted", "play_status"], [6, 2, 2])[0]
        rec = self.change(slot, kind, self.rng)
        if rec is None:
            with self.mu:
                slot.pending -= 1
            return
        self.changes.append(rec)

    def change(self, slot, kind, rng, probe=False):
        """Changes the speaker's volume, mute or play state as its buttons would; returns the
        record that waits for the report (None when the simulator could not be asked)."""
        try:
            state = slot.sp.state()
        except OSError as e:
            if not probe:
                self.rig_error(f"state of {slot.device_id}: {e}")
            return None
        with self.mu:
            if kind == "volume":
                report = "evt.volume.report"
                taken = {state["volume"], self.last_value.get((slot.device_id, report))}
                value = rng.choice([v for v in range(0, 101) if v not in taken])
                body, expect = {"volume": value}, value
            elif kind == "muted":
                report = "evt.mute.report"
                expect = not state["muted"]
                body = {"muted": expect}
            else:
                report = "evt.playback.report"
                playing = state["play_status"] == "PLAY_STATE"
                body = {"play_status": "PAUSE_STATE" if playing else "PLAY_STATE"}
                expect = "pause" if playing else "play"
            rec = {"speaker": slot.device_id, "kind": kind, "value": expect, "report": report,
                   "delay": None, "event": threading.Event(), "probe": probe}
            self.pending_changes[(slot.device_id, report)] = rec
            rec["sent"] = time.monotonic()
            rec["t"] = rec["sent"] - self.t0
        try:
            slot.sp.set_state(**body)
        except OSError as e:
            if not probe:
                self.rig_error(f"change of {slot.device_id}: {e}")
        return rec

    def fuzz_tick(self):
        topic, payload = self.fuzzer.next()
        self.fuzz_bus.publish(topic, payload)
        self.fuzz_counts["messages"] += 1
        self.fuzz_counts["bytes"] += len(payload)

    def settle_pending(self):
        """Resolves what was answered or is past waiting; frees the speakers it held."""
        now = time.monotonic()
        with self.mu:
            for uid, rec in list(self.pending_cmds.items()):
                if rec["event"].is_set() or now - rec["sent"] > LATE_WAIT:
                    del self.pending_cmds[uid]
                    if not rec["probe"]:
                        self._release(rec["speaker"], now)
            for key, rec in list(self.pending_changes.items()):
                if rec["event"].is_set() or now - rec["sent"] > LATE_WAIT:
                    del self.pending_changes[key]
                    if not rec["probe"]:
                        self._release(rec["speaker"], now)

    def _release(self, device_id, now):
        for s in self.slots:
            if s.device_id == device_id:
                s.pending -= 1
                s.busy_until = max(s.busy_until, now + 0.5)

    def pending_count(self):
        with self.mu:
            return (sum(1 for r in self.pending_cmds.values() if not r["probe"])
                    + sum(1 for r in self.pending_changes.values() if not r["probe"]))

    # -- faults ----------------------------------------------------------------------------------
    def rig_error(self, text):
        if self.stopping.is_set() and self.adapter_exit is None and "interrupted" not in text:
            return  # the lab is going down under a fault still running
        with self.mu:
            self.rig_errors.append({"t": self.now(), "error": text})
        self.log(f"rig error: {text}")

    def pick(self, n, push_fault=False):
        now = time.monotonic()
        with self.mu:
            slots = [s for s in self.idle_slots(now)
                     if not push_fault or now - s.last_push_fault > 120 * self.plan.scale + 30]
            if len(slots) < n:
                return None
            chosen = self.rng.sample(slots, n)
            for s in chosen:
                s.status = "fault"
                if push_fault:
                    s.last_push_fault = now
            return chosen

    def active_faults(self):
        return sum(1 for s in self.slots if s.status in ("fault", "recovering"))

    def start_fault(self):
        kind = self.rng.choices([k for k, _ in self.FAULTS], [w for _, w in self.FAULTS])[0]
        n = 2 if kind.startswith("swap") else 1
        chosen = self.pick(n, push_fault=kind in ("push_drop", "bad_frame", "ping_flood"))
        if chosen is None:
            return
        rng = random.Random(self.rng.random())
        rec = {"kind": kind, "speakers": [s.device_id for s in chosen], "start": self.now(),
               "end": None, "recovered": {}, "detail": {}}
        self.faults.append(rec)
        t = threading.Thread(target=self.run_fault, args=(rec, chosen, rng), daemon=True)
        self.threads.append(t)
        t.start()

    def run_fault(self, rec, slots, rng):
        try:
            getattr(self, "fault_" + rec["kind"])(rec, slots, rng)
        except Exception as e:  # noqa: BLE001 - any failure of the rig is reported, not raised
            self.rig_error(f"{rec['kind']} on {rec['speakers']}: {e!r}\n"
                           f"{traceback.format_exc()}")
        rec["end"] = self.now()
        with self.mu:
            for s in slots:
                if s.status == "fault":
                    s.status = "recovering"
        for s in slots:
            self.recover(rec, s, rng)

    def recover(self, rec, slot, rng):
        ended = time.monotonic()
        while not self.stopping.is_set():
            if time.monotonic() - ended > RECOVERY_BOUND:
                rec["recovered"][slot.device_id] = None
                with self.mu:
                    slot.status = "lost"
                self.log(f"{slot.device_id} not up {RECOVERY_BOUND:.0f} s after {rec['kind']}")
                return
            if (self.bus_up.is_set() and self.reached(slot, timeout=5.0)
                    and self.pushes(slot, rng)):
                rec["recovered"][slot.device_id] = round(time.monotonic() - ended, 3)
                with self.mu:
                    slot.status = "up"
                    slot.busy_until = time.monotonic() + 0.5
                return
            self.stopping.wait(2.0)

    def sleep(self, seconds):
        self.stopping.wait(seconds)

    def fault_power_off(self, rec, slots, rng):
        (slot,) = slots
        off = rng.uniform(*self.plan.power_off)
        rec["detail"]["off_s"] = round(off, 1)
        sp = slot.sp
        self.kill(slot.announcer)
        self.kill(sp.proc)
        self.lab.remove_address(sp.ip)
        self.sleep(off)
        labmod.sh("ip", "netns", "exec", self.lab.lan, "ip", "addr", "add", f"{sp.ip}/24",
                  "dev", self.lab.lan_if)
        self.lab.lan_addrs.append(sp.ip)
        slot.sp = self.start_sim(sp.device_id, sp.name, sp.ip)
        slot.announcer = self.announce(slot.sp)

    def _move(self, rec, slot, quiet):
        old = slot.sp.ip
        new = self.take_ip()
        rec["detail"].setdefault("moves", []).append([slot.device_id, old, new])
        self.kill(slot.announcer)
        slot.sp.move_to(new)
        self.give_ip(old)
        slot.announcer = self.announce(slot.sp, quiet=quiet)

    def fault_move_announced(self, rec, slots, rng):
        self._move(rec, slots[0], quiet=False)

    def fault_move_quiet(self, rec, slots, rng):
        self._move(rec, slots[0], quiet=True)

    def _swap(self, rec, slots, quiet):
        a, b = slots
        rec["detail"]["addresses"] = [a.sp.ip, b.sp.ip]
        for s in slots:
            self.kill(s.announcer)
        self.lab.swap_addresses(a.sp, b.sp)
        for s in slots:
            s.announcer = self.announce(s.sp, quiet=quiet)

    def fault_swap_announced(self, rec, slots, rng):
        self._swap(rec, slots, quiet=False)

    def fault_swap_quiet(self, rec, slots, rng):
        self._swap(rec, slots, quiet=True)

    def fault_http_hang(self, rec, slots, rng):
        hang = rng.uniform(*self.plan.hang)
        rec["detail"]["hang_s"] = round(hang, 1)
        slots[0].sp.hostile("http_hang", ms=int(hang * 1000))
        self.sleep(hang)
        slots[0].sp.hostile(kind="http_hang", on=False)

    def fault_push_drop(self, rec, slots, rng):
        rst = rng.random() < 0.5
        rec["detail"]["rst"] = rst
        slots[0].sp.hostile("drop", rst=rst)

    def fault_bad_frame(self, rec, slots, rng):
        kind, args = rng.choice(self.BAD_FRAMES)
        rec["detail"] = {"frame": kind, **args}
        if args.get("frame") == "truncated":
            slots[0].desynced_at = slots[0].sp.push_state().get("handshakes", 0)
        slots[0].sp.hostile(kind, **args)

    def fault_ping_flood(self, rec, slots, rng):
        sp = slots[0].sp
        sp.hostile("ping_flood", payload_bytes=125)
        self.sleep(self.plan.ping_flood)
        rec["detail"]["pings_sent"] = sp.hostile_state().get("pings_sent")
        sp.hostile(kind="ping_flood", on=False)
        sp.hostile("drop")  # the flooded connection, if the adapter has not closed it yet

    # -- the broker --------------------------------------------------------------------------------
    def restart_broker(self):
        rec = {"start": self.now(), "end": None, "recovered": None}
        self.bus_up.clear()
        # Nothing timed is in flight while the broker is away.
        deadline = time.monotonic() + LATE_WAIT + 5
        while self.pending_count() and time.monotonic() < deadline:
            self.settle_pending()
            time.sleep(0.05)
        self.lab.stop_broker()
        time.sleep(self.rng.uniform(*self.plan.broker_down))
        self.lab.start_broker()
        rec["end"] = self.now()
        self.brokers.append(rec)
        t = threading.Thread(target=self.broker_back, args=(rec,), daemon=True)
        self.threads.append(t)
        t.start()

    def broker_back(self, rec):
        """The bus is up again once the hub is subscribed and the adapter answers."""
        ended = time.monotonic()
        while not self.stopping.is_set():
            if self.hub.connected.wait(1.0):
                uid = self.hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None,
                                    resp_to="soak/reply")
                got = threading.Event()
                with self.mu:
                    self.pending_cmds[uid] = {"sent": time.monotonic(), "t": self.now(),
                                              "speaker": None, "probe": True, "event": got,
                                              "report": "evt.app.manifest_report"}
                if got.wait(2.0):
                    rec["recovered"] = round(time.monotonic() - ended, 3)
                    self.bus_up.set()
                    return
            if time.monotonic() - ended > RECOVERY_BOUND:
                rec["recovered"] = None
                self.bus_up.set()
                return

    # -- the loop ----------------------------------------------------------------------------------
    def check_adapter(self):
        if self.lab.adapter.poll() is not None:
            self.adapter_exit = {"t": self.now(), "status": self.lab.adapter.returncode}
            raise AdapterEnded(f"the adapter ended with status {self.lab.adapter.returncode} "
                               f"at {self.now():.0f} s")

    def sample(self):
        try:
            s = proc_sample(self.pid)
        except (FileNotFoundError, ProcessLookupError):
            self.check_adapter()
            raise
        s["t"] = round(self.now(), 2)
        s["faults"] = self.active_faults()
        self.samples.append(s)
        return s

    def quiet_window(self, final=False):
        """No new fault until every speaker is up, then a quiet hold; returns the window."""
        drain_start = time.monotonic()
        while (any(s.status in ("fault", "recovering") for s in self.slots)
               or not self.bus_up.is_set()):
            if time.monotonic() - drain_start > RECOVERY_BOUND + self.plan.hang[1] + 600:
                raise RigError("faults did not end")
            self.step(faults=False)
        start = self.now()
        first = len(self.samples)
        end = time.monotonic() + self.plan.quiet_hold
        while time.monotonic() < end:
            self.step(faults=False, broker=False)
        window = [s for s in self.samples[first:]]
        if not window:
            window = [self.sample()]
        rec = {"start": start, "end": self.now(), "final": final,
               "fds_min": min(s["fds"] for s in window),
               "threads_min": min(s["threads"] for s in window), "fd_kinds": fd_kinds(self.pid)}
        self.quiet.append(rec)
        self.log(f"quiet window at {start:.0f}-{rec['end']:.0f} s: descriptors "
                 f"{rec['fds_min']}, threads {rec['threads_min']}")
        return rec

    def step(self, faults=True, broker=True):
        """One turn of the loop (about 50 ms): samples, streams, faults, broker."""
        self.check_adapter()
        now = time.monotonic()
        if now >= self.next_sample:
            self.sample()
            self.next_sample = max(self.next_sample + self.plan.sample_every, now)
        self.settle_pending()
        if self.bus_up.is_set():
            if now >= self.next_command:
                self.command_tick()
                self.next_command = now + self.rng.uniform(0.5, 1.5) * self.plan.command_every
            if now >= self.next_change:
                self.change_tick()
                self.next_change = now + self.rng.uniform(0.5, 1.5) * self.plan.change_every
        if now >= self.next_fuzz:
            self.fuzz_tick()
            self.next_fuzz = now + self.rng.uniform(0.5, 1.5) * self.plan.fuzz_every
        if faults and now >= self.next_fault:
            if self.active_faults() < self.plan.max_faults:
                self.start_fault()
            self.next_fault = now + self.rng.uniform(*self.plan.fault_gap)
        if broker and now >= self.next_broker and self.bus_up.is_set():
            self.restart_broker()
            self.next_broker = time.monotonic() + self.rng.uniform(*self.plan.broker_every)
        time.sleep(0.05)

    def run(self):
        self.fuzzer = SoakFuzzer(self.rng.randrange(2 ** 32))
        now = time.monotonic()
        self.next_sample = now
        self.next_command = self.next_change = self.next_fuzz = now
        # The warm-up meets the biggest envelopes of the run first: the adapter keeps buffers
        # as large as the largest message it has read or written.
        for topic, payload in self.fuzzer.extremes():
            self.fuzz_bus.publish(topic, payload)
        # The baseline comes once start-up is over: the start-up browse (10 s) and its sockets.
        while self.now() < 15:
            self.step(faults=False, broker=False)
        self.baseline = self.quiet_window()
        self.next_fault = time.monotonic()
        self.next_broker = time.monotonic() + self.rng.uniform(*self.plan.broker_every)
        self.next_quiet = time.monotonic() + self.plan.quiet_every
        end = self.t0 + self.plan.duration
        last_note = time.monotonic()
        while time.monotonic() < end:
            self.step()
            if time.monotonic() >= self.next_quiet:
                self.quiet_window()
                self.next_quiet = time.monotonic() + self.plan.quiet_every
            if time.monotonic() - last_note >= 60:
                last_note = time.monotonic()
                self.note()
        self.quiet_window(final=True)
        # What is still pending is waited for (or given up) before the stop.
        deadline = time.monotonic() + LATE_WAIT + 1
        while self.pending_count() and time.monotonic() < deadline:
            self.settle_pending()
            time.sleep(0.05)

    def note(self):
        s = self.samples[-1] if self.samples else {}
        done = [c for c in self.commands if c["delay"] is not None]
        self.log(f"{self.now() / 60:5.1f} min: VmRSS {s.get('rss_kib')} kB, "
                 f"{s.get('fds')} descriptors, {s.get('threads')} threads, "
                 f"{len(done)}/{len(self.commands)} commands and "
                 f"{sum(1 for c in self.changes if c['delay'] is not None)}/{len(self.changes)} "
                 f"changes reported, {len(self.faults)} faults, {len(self.brokers)} broker "
                 f"restarts, {self.fuzz_counts['messages']} fuzz envelopes")

    def stop(self):
        """SIGTERM, as systemd stops the adapter: (seconds to exit, status, forced)."""
        self.stopping.set()
        self.lab.adapter.send_signal(signal.SIGTERM)
        t = time.monotonic()
        try:
            self.lab.adapter.wait(STOP_BOUND + 10)
        except subprocess.TimeoutExpired:
            self.lab.adapter.kill()
            self.lab.adapter.wait()
        took = time.monotonic() - t
        text = self.log_text()
        return took, self.lab.adapter.returncode, "exiting now" in text

    def log_text(self):
        out = ""
        for p in (self.log_file.with_name("adapter.2.log"), self.log_file.with_name(
                "adapter.1.log"), self.log_file, self.lab.tmp / "adapter.log"):
            if p.exists():
                out += p.read_text(errors="replace")
        return out

    def final_addresses(self):
        """state.xml against where every speaker is: (speaker, saved, actual) that differ."""
        root = ET.parse(self.wd / "data" / "state.xml").getroot()
        saved = {}
        for info in root.findall("info"):
            net = info.find("networkInfo")
            saved[info.get("deviceID")] = net.findtext("ipAddress") if net is not None else None
        return [(s.device_id, saved.get(s.device_id), s.sp.ip) for s in self.slots
                if saved.get(s.device_id) != s.sp.ip]


class AdapterEnded(Exception):
    pass


# -- verdict -----------------------------------------------------------------------------------------
def judge(soak, plan, stop, files):
    checks = []

    def check(name, ok, why):
        checks.append({"name": name, "ok": bool(ok), "why": why})

    exit_ = soak.adapter_exit
    check("no crash", exit_ is None,
          "ran to the end" if exit_ is None else f"ended with status {exit_['status']} at "
                                                 f"{exit_['t']:.0f} s")
    if stop is not None:
        took, status, forced = stop
        check("clean stop", took < STOP_BOUND and status == 0 and not forced,
              f"SIGTERM to exit {took:.2f} s, status {status}" + (", forced" if forced else ""))
    check("rig", not soak.rig_errors,
          "no error of the soak's own" if not soak.rig_errors else
          f"{len(soak.rig_errors)} errors of the soak itself, first: "
          f"{soak.rig_errors[0]['error'].splitlines()[0]}")

    after = [s for s in soak.samples if s["t"] >= plan.warmup]
    before = [s for s in soak.samples if s["t"] < plan.warmup]
    if after and before:
        level = before[-1]["rss_kib"]
        slope = slope_per_hour([(s["t"], s["rss_kib"]) for s in after])
        peak = max(s["rss_kib"] for s in after)
        check("memory slope", slope < plan.slope_kib_per_h,
              f"VmRSS {slope:+.0f} KiB/h after the warm-up (bound {plan.slope_kib_per_h:.0f})")
        check("memory peak", peak - level <= MAX_GROWTH_KIB,
              f"VmRSS at most {peak} kB, {peak - level:+d} kB over the {level} kB at the end "
              f"of the warm-up (bound +{MAX_GROWTH_KIB})")
    else:
        check("memory", False, "no samples after the warm-up")

    base = soak.quiet[0] if soak.quiet else None
    if base is not None:
        high = [q for q in soak.quiet[1:] if q["fds_min"] > base["fds_min"]
                or q["threads_min"] > base["threads_min"]]
        check("descriptors and threads", not high and len(soak.quiet) > 1,
              f"{len(soak.quiet) - 1} quiet windows after faults at the baseline of "
              f"{base['fds_min']} descriptors and {base['threads_min']} threads" if not high else
              "above the baseline of {} descriptors and {} threads in: {}".format(
                  base["fds_min"], base["threads_min"],
                  ", ".join(f"{q['start']:.0f} s ({q['fds_min']}, {q['threads_min']})"
                            for q in high)) + grown_kinds(base, high))

    cmds = soak.commands
    on_time = sum(1 for c in cmds if c["delay"] is not None and c["delay"] <= COMMAND_BOUND)
    share = on_time / len(cmds) if cmds else 0.0
    check("commands", cmds and share >= COMMAND_SHARE,
          f"{on_time} of {len(cmds)} ({share * 100:.2f} %) reported within {COMMAND_BOUND:.0f} s"
          f" (bound {COMMAND_SHARE * 100:.1f} %)")
    late = [c for c in soak.changes if c["delay"] is None or c["delay"] > COMMAND_BOUND]
    check("changes", soak.changes and not late,
          f"{len(soak.changes) - len(late)} of {len(soak.changes)} reported within "
          f"{COMMAND_BOUND:.0f} s" + ("" if not late else "; late or missing: " + ", ".join(
              f"{c['speaker']} {c['kind']} at {c['t']:.0f} s" for c in late[:5])))
    unrecovered = [(f["kind"], d, f["end"]) for f in soak.faults
                   for d, r in f["recovered"].items() if r is None]
    unrecovered += [("broker restart", "-", b["end"]) for b in soak.brokers
                    if b["recovered"] is None]
    check("recovery", not unrecovered,
          f"every speaker up again after its fault within {RECOVERY_BOUND:.0f} s"
          if not unrecovered else "not up again: " + ", ".join(
              f"{d} after {k} at {t:.0f} s" for k, d, t in unrecovered[:5]))
    if files is not None:
        parse_error, wrong = files
        check("files", parse_error is None and not wrong,
              "both files parse, every speaker saved at its final address"
              if parse_error is None and not wrong else
              (parse_error or "saved elsewhere: " + ", ".join(
                  f"{d} saved {s}, at {a}" for d, s, a in wrong)))
    return checks


def grown_kinds(base, high):
    """The descriptor kinds the first window above the baseline holds more of."""
    if not high or "fd_kinds" not in base:
        return ""
    was, now = base["fd_kinds"], high[0]["fd_kinds"]
    grown = [f"{k} {was.get(k, 0)}->{n}" for k, n in sorted(now.items()) if n > was.get(k, 0)]
    return "; more of: " + ", ".join(grown) if grown else ""


def check_files(soak):
    try:
        json.loads((soak.wd / "data" / "config.json").read_text())
        return None, soak.final_addresses()
    except (ValueError, ET.ParseError, OSError) as e:
        return f"a data file does not parse: {e}", []


def figures(soak, plan):
    after = [s for s in soak.samples if s["t"] >= plan.warmup]
    delays = sorted(c["delay"] for c in soak.commands if c["delay"] is not None)
    recov = sorted(r for f in soak.faults for r in f["recovered"].values() if r is not None)

    def pct(values, p):
        return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else None

    out = {
        "commands": len(soak.commands), "changes": len(soak.changes),
        "faults": dict(collections.Counter(f["kind"] for f in soak.faults)),
        "broker_restarts": len(soak.brokers), "fuzz_messages": soak.fuzz_counts["messages"],
        "command_p50_ms": round(pct(delays, 50) * 1000, 1) if delays else None,
        "command_p99_ms": round(pct(delays, 99) * 1000, 1) if delays else None,
        "recovery_p50_s": pct(recov, 50), "recovery_max_s": recov[-1] if recov else None,
    }
    if after:
        out["rss_kib_first"] = after[0]["rss_kib"]
        out["rss_kib_last"] = after[-1]["rss_kib"]
        out["hwm_kib"] = max(s["hwm_kib"] for s in soak.samples)
        out["cpu_s"] = round(soak.samples[-1]["cpu_s"], 1)
    return out


# -- plot --------------------------------------------------------------------------------------------
FAULT_COLOURS = {
    "power_off": "tab:red", "move_announced": "tab:blue", "move_quiet": "tab:cyan",
    "swap_announced": "tab:purple", "swap_quiet": "tab:pink", "http_hang": "tab:orange",
    "push_drop": "tab:olive", "bad_frame": "tab:brown", "ping_flood": "tab:gray",
}


def plot(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    samples = data["samples"]
    t = [s["t"] / 60 for s in samples]
    fig, axes = plt.subplots(4, 1, figsize=(12, 11), sharex=True)
    ax_mem, ax_fd, ax_thr, ax_lat = axes
    ax_mem.plot(t, [s["rss_kib"] / 1024 for s in samples], label="VmRSS")
    ax_mem.plot(t, [s["hwm_kib"] / 1024 for s in samples], label="VmHWM", linestyle="--")
    ax_mem.plot(t, [s["anon_kib"] / 1024 for s in samples], label="RssAnon")
    ax_mem.axvline(data["plan"]["warmup"] / 60, color="k", linewidth=0.8, linestyle=":")
    ax_mem.set_ylabel("MiB")
    ax_mem.legend(loc="lower right")
    ax_fd.plot(t, [s["fds"] for s in samples], color="tab:green")
    ax_fd.set_ylabel("descriptors")
    ax_thr.plot(t, [s["threads"] for s in samples], color="tab:purple")
    ax_thr.set_ylabel("threads")
    for kind, colour, marker in (("commands", "tab:blue", "."), ("changes", "tab:orange", "+")):
        pts = [(c["t"] / 60, c["delay"] * 1000) for c in data[kind] if c["delay"] is not None]
        if pts:
            ax_lat.scatter(*zip(*pts), s=6, color=colour, marker=marker, label=kind)
        missed = [c["t"] / 60 for c in data[kind] if c["delay"] is None]
        if missed:
            ax_lat.scatter(missed, [LATE_WAIT * 1000] * len(missed), color="red", marker="x",
                           label=f"{kind} never reported")
    ax_lat.axhline(COMMAND_BOUND * 1000, color="red", linewidth=0.8, linestyle="--")
    ax_lat.set_yscale("log")
    ax_lat.set_ylabel("report after (ms)")
    ax_lat.set_xlabel("minutes")
    ax_lat.legend(loc="upper right", fontsize="small")
    for ax in axes:
        for f in data["faults"]:
            end = f["end"] if f["end"] is not None else f["start"]
            ax.axvspan(f["start"] / 60, max(end, f["start"] + 2) / 60, alpha=0.15,
                       color=FAULT_COLOURS.get(f["kind"], "k"), linewidth=0)
        for b in data["broker_restarts"]:
            ax.axvline(b["start"] / 60, color="k", linewidth=0.8)
        for q in data["quiet_windows"]:
            ax.axvspan(q["start"] / 60, q["end"] / 60, alpha=0.08, color="tab:green",
                       linewidth=0)
    handles = [Patch(color=c, alpha=0.4, label=k) for k, c in FAULT_COLOURS.items()]
    handles.append(Patch(color="tab:green", alpha=0.2, label="quiet window"))
    fig.suptitle(f"vexo-adapter soak: {data['minutes']:g} min, seed {data['seed']}, "
                 f"{data['verdict']} (black lines: broker restarts)", y=0.995)
    fig.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.975), ncol=6,
               fontsize="small")
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=90)
    plt.close(fig)


# -- main --------------------------------------------------------------------------------------------
class Interrupted(BaseException):
    pass


def on_term(signum, frame):
    raise Interrupted(f"signal {signum}")


def main():
    args = ARGS
    if os.geteuid() != 0:
        sys.exit("bench/soak.py needs root for the lab's network namespaces")
    for p in (labmod.ADAPTER, labmod.SIM):
        if not p.exists():
            sys.exit(f"build first: {p} is missing")
    seed = args.seed if args.seed is not None else random.randrange(2 ** 32)
    plan = Plan(args.minutes)
    print(f"seed {seed}", flush=True)
    if UNIT_ENV:
        print(f"environment of the unit: {' '.join(UNIT_ENV)}", flush=True)
    started = time.time()

    def log(text):
        print(f"[soak {time.strftime('%H:%M:%S')}] {text}", flush=True)

    signal.signal(signal.SIGTERM, on_term)
    tmp = Path(tempfile.mkdtemp(prefix="vexo-soak-"))
    lab = labmod.Lab(tmp)
    soak = Soak(lab, plan, seed, args.speakers, log)
    stop = files = None
    aborted = None
    try:
        lab.up()
        log(f"lab {lab.hub} / {lab.lan}, {args.speakers} speakers, {args.minutes:g} min, "
            f"logs in {tmp}")
        soak.start()
        soak.run()
        stop = soak.stop()
        files = check_files(soak)
    except AdapterEnded as e:
        aborted = str(e)
    except RigError as e:
        aborted = f"rig: {e}"
        soak.rig_error(str(e))
    except (Interrupted, KeyboardInterrupt) as e:
        aborted = f"interrupted ({e})"
        soak.rig_error(aborted)
    finally:
        soak.stopping.set()
        for t in soak.threads:
            t.join(30)
        for closer in ("hub", "fuzz_bus"):
            if hasattr(soak, closer):
                getattr(soak, closer).close()
        if aborted and hasattr(soak, "log_file"):
            print(f"--- adapter log (end)\n{soak.log_text()[-6000:]}", flush=True)
        lab.down_unbroken()
        if args.keep:
            shutil.copytree(tmp, args.keep, dirs_exist_ok=True)
        shutil.rmtree(tmp, ignore_errors=True)

    checks = judge(soak, plan, stop, files)
    passed = all(c["ok"] for c in checks) and aborted is None
    verdict = "PASS" if passed else "FAIL"
    figs = figures(soak, plan)
    data = {
        "seed": seed, "minutes": args.minutes, "binary": str(labmod.ADAPTER),
        "environment": list(UNIT_ENV),
        "speakers": args.speakers, "started": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                           time.gmtime(started)),
        "plan": plan.as_dict(), "verdict": verdict, "aborted": aborted, "checks": checks,
        "figures": figs, "samples": soak.samples, "faults": soak.faults,
        "broker_restarts": soak.brokers, "quiet_windows": soak.quiet,
        "commands": [{k: c[k] for k in ("t", "speaker", "type", "delay")}
                     for c in soak.commands],
        "changes": [{k: c[k] for k in ("t", "speaker", "kind", "value", "delay")}
                    for c in soak.changes],
        "fuzz": {**soak.fuzz_counts, "kinds": dict(soak.fuzzer.counts)
                 if hasattr(soak, "fuzzer") else {}},
        "rig_errors": soak.rig_errors,
    }
    if args.json:
        Path(args.json).parent.mkdir(parents=True, exist_ok=True)
        Path(args.json).write_text(json.dumps(data, indent=1))
    if args.plot != "none" and soak.samples:
        plot(data, args.plot)
        log(f"plot written to {args.plot}")
    for c in checks:
        print(f"  {'ok  ' if c['ok'] else 'FAIL'} {c['name']}: {c['why']}")
    if aborted:
        print(f"  FAIL run: {aborted}")
    print(f"{verdict}: seed {seed}, {args.minutes:g} min; " +
          ", ".join(f"{k} {v}" for k, v in figs.items()), flush=True)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
