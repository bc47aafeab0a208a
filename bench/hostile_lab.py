"""The whole adapter on a hostile home network: its resident memory while one of two speakers
floods it, against the same lab idle, and how soon commands reach the right speakers after two
running speakers swap addresses.

usage: /usr/bin/python3 bench/hostile_lab.py [--build DIR] [--runs 3] [--swap-runs 5]
           [--floods ping large huge hang] [--swaps announced quiet] [--idle-seconds 20]
           [--flood-seconds 60] [--keep]
Needs root (it builds the end-to-end lab's network namespaces, tests/e2e/lab.py): the real
adapter, a real Mosquitto, simulated speakers and an mDNS announcer, in namespaces of their own,
one fresh lab per measurement. Nothing is left behind on exit, also on Ctrl-C or SIGTERM.

Memory (two speakers, one of which turns hostile; --floods picks the floods):
  each lab first sits idle for --idle-seconds once start-up is over (the baseline, same lab),
  then the flooder floods for --flood-seconds. VmHWM is reset (/proc/PID/clear_refs, 5) at the
  start of each window, so it is that window's peak as the kernel keeps it; VmRSS is sampled
  every 0.01 s (its peak is the figure the goal is judged on: the kernel takes VmHWM from
  per-CPU counters, approximate by up to 32 pages for each CPU holding a part, while VmRSS
  sums them; see --adapter-cpus), and Rss from smaps_rollup at the end of each window checks
  VmRSS. The quiet speaker gets a volume command every 5 s throughout, timed to its report.
    ping   hostile "ping_flood" with 125-byte pings, never reading what the adapter sends
    large  hostile "oversize" with bytes=65000 (well-formed messages just under the 64 KiB
           bound), posted back to back
    huge   messages of 1 MiB (frames announcing 1 MiB, to be refused on their header): to every
           new push connection right after its banner, and posted to open ones back to back
    hang   hostile "http_hang" (every HTTP request hangs, unanswered) while messages of 60 KiB
           are posted back to back: the worker is held by a hung read while they come
  Posting pauses while the flooding simulator holds 32 MiB more than at the start (the backlog
  of a reader slower than the posts).
Address swap (two running speakers, --swaps picks the cases):
  a volume command every 0.5 s to each speaker (values 1-50 for one, 51-100 for the other, so
  a POST names its target), each speaker's recorded requests polled every 0.1 s. Then the two
  swap addresses (Lab.swap_addresses: each keeps its state and serves HTTP and push at the
  other's address) with a new announcer that announces them ("announced") or answers
  questions only ("quiet"). A command went right when the simulator with its target's device
  id records its POST /volume within --late s (0.5) of its sending; it went wrong when the other
  one records it, and was lost when none does. The figure: from the swap to the first moment
  after which every command went right (the arrival of the first command sent after the last
  one that did not go right, and after that one's own late or wrong arrival or, lost, its
  sending). Nothing going wrong gives the arrival of the first command sent after the swap.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build"), help="build dir (default build/)")
    p.add_argument("--runs", type=int, default=3, help="labs per flood")
    p.add_argument("--swap-runs", type=int, default=5, help="labs per swap case")
    p.add_argument("--floods", nargs="*", default=["ping", "large", "huge", "hang"],
                   choices=["ping", "large", "huge", "hang"])
    p.add_argument("--swaps", nargs="*", default=["announced", "quiet"],
                   choices=["announced", "quiet"])
    p.add_argument("--settle-seconds", type=float, default=10.0)
    p.add_argument("--idle-seconds", type=float, default=20.0)
    p.add_argument("--flood-seconds", type=float, default=60.0)
    p.add_argument("--swap-window", type=float, default=45.0,
                   help="seconds of commands after a swap")
    p.add_argument("--late", type=float, default=0.5,
                   help="a command arriving later than this (s) did not go right")
    p.add_argument("--adapter-cpus", default="",
                   help="pin the adapter's threads to these CPUs (taskset -c), e.g. 3: VmHWM is "
                        "kept from the kernel's per-CPU counters, which can be off by 32 pages "
                        "per CPU the process runs on")
    p.add_argument("--log-level", default="info", help="the adapter's (info, as shipped)")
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

STARTUP = 10.0  # the adapter's start-up browse
FLOODER, QUIET = "FLOODER00001", "QUIETONE0002"
KITCHEN, OFFICE = "KITCHEN00001", "OFFICE000002"
ANSI = re.compile("\x1b\\[[0-9;]*m")


class Interrupted(BaseException):
    pass


def on_term(signum, frame):
    raise Interrupted(f"signal {signum}")


# -- /proc ---------------------------------------------------------------------------------------
def status(pid):
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0])
        elif key == "Threads":
            out[key] = int(value)
    return out


def reset_hwm(pid):
    # 5 sets the peak resident size to the present one.
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def cpu_ms(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total / 1e6


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def smaps_rss(pid):
    """Rss from /proc/PID/smaps_rollup: the page tables walked, exact."""
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Rss:"):
            return int(line.split()[1])
    raise RuntimeError("no Rss")


class Sampler:
    """VmRSS of a process every `every` s in the background; the largest seen."""

    def __init__(self, pid, every=0.01):
        self.pid, self.every, self.peak, self.samples = pid, every, 0, 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            try:
                self.peak = max(self.peak, status(self.pid)["VmRSS"])
                self.samples += 1
            except (FileNotFoundError, ProcessLookupError):
                return
            self._done.wait(self.every)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.peak


# -- the lab -------------------------------------------------------------------------------------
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


def start_lab(tmp, ids, what):
    """Two speakers with push channels, announced; the adapter once start-up is over."""
    lab = labmod.Lab(tmp)
    print(f"  {what}: namespaces {lab.hub} {lab.lan}, logs in {tmp}", flush=True)
    lab.up()
    speakers = [lab.start_speaker(ids[0], "Kitchen", volume=11),
                lab.start_speaker(ids[1], "Office", volume=77)]
    lab.start_broker()
    hub = lab.hub_client()
    announcer = lab.announce(speakers)
    lab.start_adapter(lab.workdir(log_level=ARGS.log_level))
    pid = lab.adapter.pid
    # Popen's child is "ip netns exec", which execs the adapter in place.
    labmod.wait_for(lambda: Path(f"/proc/{pid}/comm").read_text().strip() == "vexo-adapter",
                    5, "the adapter's exec")
    if ARGS.adapter_cpus:
        labmod.sh("taskset", "-a", "-c", "-p", ARGS.adapter_cpus, str(pid))
    timeout = STARTUP + 30
    for device_id in ids:
        wait_log_count(lab, f"Push channel of {device_id} open", 1, timeout)
    wait_log_count(lab, "No more entries.", 1, timeout)
    wait_log_count(lab, "New mute.report sent to quon", len(ids), timeout)
    return lab, hub, speakers, announcer


def in_lab(what, body):
    """Runs body(tmp) with a fresh folder, printing the adapter's log's end on a failure."""
    tmp = Path(tempfile.mkdtemp(prefix="vexo-hostile-"))
    holder = {}
    try:
        return body(tmp, holder)
    except Exception:
        if (tmp / "adapter.log").exists():
            text = (tmp / "adapter.log").read_text(errors="replace")
            print(f"--- adapter.log ({what})\n{text[-3000:]}", file=sys.stderr)
        raise
    finally:
        if "lab" in holder:
            holder["lab"].down_unbroken()
        if ARGS.keep:
            print(f"  logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


class NsConnection(http.client.HTTPConnection):
    """An HTTP connection whose every socket is made in a namespace of the lab: http.client
    connects again by itself after an answer that closes the connection, and that connection
    must not be made in the namespace of the machine."""

    def __init__(self, ns, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self.ns = ns

    def connect(self):
        with labmod.netns(self.ns):
            super().connect()


class Control:
    """Posts to a simulator's control endpoints from the lan, a connection per request: a
    kept-alive one waits for delayed acknowledgements (the simulator's server writes an answer
    in two parts), some 27 ms a request. Closed with a reset, so that a long flood of them
    leaves no ports waiting."""

    def __init__(self, lab, speaker):
        self.lab, self.speaker = lab, speaker

    def post(self, path, body):
        conn = NsConnection(self.lab.lan, self.speaker.ip, 8090, 5)
        try:
            conn.connect()
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json",
                                                          "Connection": "close"})
            resp = conn.getresponse()
            text = resp.read()
        finally:
            conn.close()
        if resp.status != 200:
            raise RuntimeError(f"POST {path} answered {resp.status}: {text[:200]!r}")


class Poster:
    """Posts one hostile body to a simulator back to back, in the background, until stopped;
    paused while the simulator holds more than `backlog_kib` over its resident size at the
    start (what it sends waits in its memory when the adapter reads slower than it is posted)."""

    def __init__(self, lab, speaker, body, pause=0.0, backlog_kib=32 * 1024):
        self.control = Control(lab, speaker)
        self.pid = speaker.proc.pid
        self.limit = status(self.pid)["VmRSS"] + backlog_kib
        self.body, self.pause, self.count, self.waits, self.error = body, pause, 0, 0, None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._done.is_set():
                if self.count % 20 == 0:
                    while status(self.pid)["VmRSS"] > self.limit and not self._done.is_set():
                        self.waits += 1
                        self._done.wait(0.01)
                self.control.post("/_sim/hostile", self.body)
                self.count += 1
                if self.pause:
                    self._done.wait(self.pause)
        except Exception as e:  # reported by stop()
            self.error = e

    def stop(self):
        self._done.set()
        self._thread.join()
        if self.error is not None:
            raise RuntimeError(f"posting {self.body}: {self.error}")
        return self.count


class Prober:
    """A volume command to one speaker every `every` s, timed to its report (the adapter's
    answer to it, carrying the command's uid)."""

    def __init__(self, hub, device_id, every=5.0):
        self.hub, self.device_id, self.every = hub, device_id, every
        self.delays, self.missed = [], 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        level = 20
        while not self._done.is_set():
            level = 21 + (level - 20) % 40
            t0 = time.monotonic()
            uid = self.hub.send(helpers.dev_cmd(self.device_id), "cmd.volume.set",
                                "media_player", "int", level)
            try:
                self.hub.expect(helpers.of_type("evt.volume.report",
                                                helpers.dev_evt(self.device_id), uid), 10,
                                "volume report")
                self.delays.append((time.monotonic() - t0) * 1000)
            except AssertionError:
                self.missed += 1
            self._done.wait(max(0.0, self.every - (time.monotonic() - t0)))

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.delays, self.missed


# -- memory under floods -------------------------------------------------------------------------
def window(lab, hub, quiet, seconds):
    """VmHWM from a reset, sampled VmRSS peak, VmRSS and CPU at the end, probes of the quiet
    speaker, over `seconds`. Returns a dict; `during` runs in the window's start."""
    pid = lab.adapter.pid
    reset_hwm(pid)
    cpu0 = cpu_ms(pid)
    sampler = Sampler(pid)
    prober = Prober(hub, quiet.device_id)
    time.sleep(seconds)
    delays, missed = prober.stop()
    peak = sampler.stop()
    st = status(pid)
    return {"hwm": st["VmHWM"], "rss": st["VmRSS"], "peak": max(peak, st["VmRSS"]),
            "smaps_rss": smaps_rss(pid), "samples": sampler.samples,
            "threads": st["Threads"], "fds": fds(pid),
            "cpu_ms_per_s": (cpu_ms(pid) - cpu0) / seconds,
            "probe_ms": delays, "probe_missed": missed}


def flood_lab(kind):
    def body(tmp, holder):
        lab, hub, (flooder, quiet), _ = start_lab(tmp, (FLOODER, QUIET), f"flood {kind}")
        holder["lab"] = lab
        time.sleep(ARGS.settle_seconds)
        idle = window(lab, hub, quiet, ARGS.idle_seconds)
        log_mark = len(lab.adapter_log())
        handshakes0 = flooder.push_state()["handshakes"]
        poster = None
        started = time.monotonic()
        if kind == "ping":
            flooder.hostile("ping_flood", payload_bytes=125)
        elif kind == "large":
            poster = Poster(lab, flooder, {"kind": "oversize", "bytes": 65000})
        elif kind == "huge":
            flooder.hostile("oversize", bytes=1 << 20, on_connect=True)
            poster = Poster(lab, flooder, {"kind": "oversize", "bytes": 1 << 20}, pause=0.01)
        elif kind == "hang":
            flooder.hostile("http_hang")
            poster = Poster(lab, flooder, {"kind": "oversize", "bytes": 60 * 1024})
        sim_peak = Sampler(flooder.proc.pid, every=0.2)
        flood = window(lab, hub, quiet, ARGS.flood_seconds)
        posted = poster.stop() if poster is not None else 0
        flood["backlog_waits"] = poster.waits if poster is not None else 0
        hostile_state = flooder.hostile_state()
        flooder.calm()
        flood["sim_peak"] = sim_peak.stop()
        flood["seconds"] = time.monotonic() - started
        flood["posted"] = posted
        flood["pings_sent"] = hostile_state.get("pings_sent", 0)
        flood["hung"] = hostile_state.get("hung", 0)
        flood["handshakes"] = flooder.push_state()["handshakes"] - handshakes0
        log = lab.adapter_log()[log_mark:]
        flood["warnings"] = [ANSI.sub("", line) for line in log.splitlines()
                             if any(f"m{level}\x1b" in line for level in ("WARN", "ERRO", "FATA"))]
        # After the flood: the channel back, the quiet speaker still answered.
        time.sleep(5)
        flood["rss_after"] = status(lab.adapter.pid)["VmRSS"]
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}")
        hub.close()
        return idle, flood
    return in_lab(f"flood {kind}", body)


def probes(w):
    ms = w["probe_ms"]
    text = (f"{len(ms)} answered, median {statistics.median(ms):.0f} ms, max {max(ms):.0f} ms"
            if ms else "none answered")
    return text + (f", {w['probe_missed']} MISSED" if w["probe_missed"] else "")


def describe_flood(kind, idle, flood):
    probe = f"quiet speaker's commands {probes(flood)} (idle: {probes(idle)})"
    if flood["backlog_waits"]:
        probe += f"; posting paused {flood['backlog_waits']} x 10 ms for the simulator's backlog"
    extra = {"ping": f"pings sent {flood['pings_sent']}",
             "large": f"messages posted {flood['posted']} "
                      f"({flood['posted'] * 65000 / 2**20:.0f} MiB)",
             "huge": f"1 MiB messages posted {flood['posted']}, push connections "
                     f"{flood['handshakes']}",
             "hang": f"60 KiB messages posted {flood['posted']} "
                     f"({flood['posted'] * 60 / 1024:.0f} MiB), requests hung now "
                     f"{flood['hung']}"}[kind]
    print(f"    idle  VmHWM {idle['hwm']} kB, VmRSS {idle['rss']} kB (smaps {idle['smaps_rss']}), "
          f"peak sampled {idle['peak']} kB ({idle['samples']} samples), {idle['threads']} "
          f"threads, {idle['fds']} fds, CPU "
          f"{idle['cpu_ms_per_s']:.1f} ms/s")
    print(f"    {kind:5s} VmHWM {flood['hwm']} kB ({flood['hwm'] - idle['hwm']:+d}), VmRSS "
          f"{flood['rss']} kB ({flood['rss'] - idle['rss']:+d}; smaps {flood['smaps_rss']}), "
          f"peak sampled {flood['peak']} kB "
          f"({flood['peak'] - idle['peak']:+d}), 5 s after {flood['rss_after']} kB "
          f"({flood['rss_after'] - idle['rss']:+d}); {flood['threads']} threads, {flood['fds']} "
          f"fds, CPU {flood['cpu_ms_per_s']:.1f} ms/s; flooder sim peak {flood['sim_peak']} kB")
    print(f"          {extra}; push connections made during it {flood['handshakes']}; {probe}")
    for line in flood["warnings"][:6]:
        print(f"          log: {line[:220]}")
    if len(flood["warnings"]) > 6:
        print(f"          log: ... {len(flood['warnings']) - 6} more warning/error lines")


# -- address swap ---------------------------------------------------------------------------------
class RequestWatch:
    """Polls both simulators' recorded requests every 0.1 s; notes each POST /volume with the
    device id of the simulator that recorded it and when it was first seen. A simulator is
    asked at every address of the pair, and known by the device id it answers with (during a
    swap an address may briefly reach the other one, or nothing)."""

    def __init__(self, lab, speakers):
        self.lab, self.speakers = lab, speakers
        self.totals = {s.device_id: None for s in speakers}
        self.posts = []  # (time seen, device id, volume)
        self.errors = 0
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _state(self, ip):
        conn = NsConnection(self.lab.lan, ip, 8090, 1)
        try:
            conn.request("GET", "/_sim/state")
            resp = conn.getresponse()
            return json.loads(resp.read())
        finally:
            conn.close()

    def _run(self):
        while not self._done.is_set():
            now = time.monotonic()
            for ip in {s.ip for s in self.speakers}:
                try:
                    state = self._state(ip)
                except (OSError, ValueError, http.client.HTTPException):
                    self.errors += 1
                    continue
                device_id, total = state["device_id"], state["requests_total"]
                before = self.totals.get(device_id)
                if before is None:
                    self.totals[device_id] = total
                    continue
                if total <= before:
                    continue
                new = state["requests"][-(total - before):]
                self.totals[device_id] = total
                with self._lock:
                    for r in new:
                        if r["method"] == "POST" and r["path"] == "/volume":
                            level = int(r["body"].split(">")[1].split("<")[0])
                            self.posts.append((now, device_id, level))
            self._done.wait(max(0.0, 0.1 - (time.monotonic() - now)))

    def ready(self):
        return all(v is not None for v in self.totals.values())

    def seen(self):
        with self._lock:
            return list(self.posts)

    def stop(self):
        self._done.set()
        self._thread.join()


class Commander:
    """A volume command every 0.5 s to each speaker: values 1-50 to the first, 51-100 to the
    second, so that the value names the target."""

    def __init__(self, hub, ids):
        self.hub, self.ids = hub, ids
        self.sent = []  # (seq, time sent, target, volume)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        n = 0
        start = time.monotonic()
        while not self._done.is_set():
            for base, device_id in zip((1, 51), self.ids):
                level = base + n % 50
                self.sent.append((len(self.sent), time.monotonic(), device_id, level))
                self.hub.send(helpers.dev_cmd(device_id), "cmd.volume.set", "media_player",
                              "int", level)
            n += 1
            self._done.wait(max(0.0, start + n * 0.5 - time.monotonic()))

    def stop(self):
        self._done.set()
        self._thread.join()


def target_of(level, ids):
    return ids[0] if level <= 50 else ids[1]


def match(sent, posts, ids):
    """Per command: ("right" | "wrong" | "lost", time seen or None). Each POST goes to the
    latest command of its value sent before it was seen that has no POST yet."""
    outcome = {seq: ("lost", None) for seq, *_ in sent}
    by_level = {}
    for seq, t, device_id, level in sent:
        by_level.setdefault(level, []).append((t, seq))
    for seen_at, device_id, level in sorted(posts):
        candidates = [(t, seq) for t, seq in by_level.get(level, ())
                      if t <= seen_at + 0.01 and outcome[seq][0] == "lost"]
        if not candidates:
            continue  # a POST of no command of ours (none expected)
        _, seq = max(candidates)
        right = device_id == target_of(level, ids)
        outcome[seq] = ("right" if right else "wrong", seen_at)
    return outcome


def settle_time(sent, outcome, swapped_at, late):
    """Seconds from the swap to the first moment after which every command went right: the
    arrival of the first command sent after the last one that went wrong, was lost or came late
    (more than `late` s after it was sent), and after that one's own wrong or late arrival.
    With none of those, the arrival of the first command sent after the swap. None when no
    command sent after the swap went right after it."""
    bad_until = swapped_at
    for seq, t, _, _ in sent:
        kind, seen_at = outcome[seq]
        if kind == "lost":
            bad_until = max(bad_until, t)
        elif kind == "wrong" or seen_at - t > late:
            bad_until = max(bad_until, seen_at)
    bad_seqs = [seq for seq, t, _, _ in sent
                if outcome[seq][0] != "right" or outcome[seq][1] - t > late]
    last_bad = max(bad_seqs, default=-1)
    for seq, t, _, _ in sent:
        if seq > last_bad and t >= bad_until:
            return outcome[seq][1] - swapped_at
    return None


def swap_lab(case):
    def body(tmp, holder):
        lab, hub, (kitchen, office), announcer = start_lab(tmp, (KITCHEN, OFFICE),
                                                           f"swap {case}")
        holder["lab"] = lab
        ids = (KITCHEN, OFFICE)
        watch = RequestWatch(lab, [kitchen, office])
        labmod.wait_for(watch.ready, 5, "the request watch")
        commander = Commander(hub, ids)
        time.sleep(5)  # the commands before the swap: all must go right
        swapped_at = time.monotonic()
        lab.swap_addresses(kitchen, office, announcer=announcer, quiet=(case == "quiet"))
        served_at = time.monotonic()
        time.sleep(max(0.0, swapped_at + ARGS.swap_window - time.monotonic()))
        commander.stop()
        # The last commands arrive, or are lost for good.
        last = commander.sent[-1][1]
        deadline = last + 25
        while time.monotonic() < deadline:
            outcome = match(commander.sent, watch.seen(), ids)
            if all(kind != "lost" for kind, _ in outcome.values()):
                break
            time.sleep(0.5)
        watch.stop()
        outcome = match(commander.sent, watch.seen(), ids)
        before = [seq for seq, t, _, _ in commander.sent if t < swapped_at]
        after = [seq for seq, t, _, _ in commander.sent if t >= swapped_at]
        count = lambda seqs, kind: sum(1 for s in seqs if outcome[s][0] == kind)  # noqa: E731
        log = lab.adapter_log()
        r = {
            "settle": settle_time(commander.sent, outcome, swapped_at, ARGS.late),
            "late": sum(1 for seq, t, _, _ in commander.sent
                        if outcome[seq][0] == "right" and outcome[seq][1] - t > ARGS.late),
            "max_delay": max((outcome[seq][1] - t for seq, t, _, _ in commander.sent
                              if outcome[seq][0] != "lost"), default=0.0),
            "serving": served_at - swapped_at,
            "before_bad": len(before) - count(before, "right"),
            "after": len(after),
            "wrong": count(before + after, "wrong"),
            "lost": count(before + after, "lost"),
            "moved_lines": sum(1 for d in ids if f"speaker {d} moved from" in log),
            "poll_errors": watch.errors,
            "wrong_list": [(round(outcome[s][1] - swapped_at, 2), target, level)
                           for s, _, target, level in commander.sent
                           if outcome[s][0] == "wrong"][:8],
            "lost_list": [(round(t - swapped_at, 2), target, level)
                          for s, t, target, level in commander.sent
                          if outcome[s][0] == "lost"][:8],
        }
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}")
        hub.close()
        return r
    return in_lab(f"swap {case}", body)


def describe_swap(r):
    settle = "NOT SETTLED in the window" if r["settle"] is None else f"{r['settle']:.2f} s"
    print(f"    settled {settle} after the swap (the swap and the new announcer took "
          f"{r['serving']:.2f} s); "
          f"{r['after']} commands after it; {r['wrong']} wrong, {r['lost']} lost, {r['late']} "
          f"late, the slowest arrived {r['max_delay']:.2f} s after it was sent; before it "
          f"{r['before_bad']} not right; 'moved' log lines {r['moved_lines']} of 2; "
          f"watch errors {r['poll_errors']}")
    if r["wrong_list"]:
        print(f"      wrong (s after swap, target, volume): {r['wrong_list']}")
    if r["lost_list"]:
        print(f"      lost (sent s after swap, target, volume): {r['lost_list']}")


# -- main ----------------------------------------------------------------------------------------
def main():
    if os.geteuid() != 0:
        sys.exit("hostile_lab.py needs root to build network namespaces")
    for b in (labmod.ADAPTER, labmod.SIM):
        if not b.exists():
            sys.exit(f"build first: {b} is missing")
    signal.signal(signal.SIGTERM, on_term)
    print(f"machine: nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}; "
          f"build {BUILD}; adapter on CPUs {ARGS.adapter_cpus or 'any'}", flush=True)
    floods = {k: [] for k in ARGS.floods}
    swaps = {k: [] for k in ARGS.swaps}
    try:
        for i in range(1, ARGS.runs + 1):
            for kind in ARGS.floods:
                idle, flood = flood_lab(kind)
                floods[kind].append((idle, flood))
                print(f"  run {i}, flood {kind} (load average {os.getloadavg()[0]:.2f}):")
                describe_flood(kind, idle, flood)
        for i in range(1, ARGS.swap_runs + 1):
            for case in ARGS.swaps:
                r = swap_lab(case)
                swaps[case].append(r)
                print(f"  run {i}, swap {case} (load average {os.getloadavg()[0]:.2f}):")
                describe_swap(r)
    except (KeyboardInterrupt, Interrupted) as e:
        print(f"interrupted ({str(e) or 'Ctrl-C'}); lab removed", file=sys.stderr)
        sys.exit(130)

    print(f"summary (load average at the end {os.getloadavg()[0]:.2f}):")
    for kind, runs in floods.items():
        if not runs:
            continue
        hwm = [f["hwm"] - i["hwm"] for i, f in runs]
        rss = [f["rss"] - i["rss"] for i, f in runs]
        peak = [f["peak"] - i["peak"] for i, f in runs]
        join = lambda xs: ", ".join(f"{x:+d}" for x in xs)  # noqa: E731
        print(f"  flood {kind:5s}: against idle, VmRSS peak sampled {join(peak)} kB, VmHWM "
              f"{join(hwm)} kB, VmRSS at the end {join(rss)} kB; goal +1024 kB (sampled peak): "
              f"{'met' if max(peak) <= 1024 else 'NOT met'} (worst {max(peak):+d} kB); by "
              f"VmHWM: {'met' if max(hwm) <= 1024 else 'NOT met'} (worst {max(hwm):+d} kB)")
    goals = {"announced": 10.0, "quiet": 30.0}
    for case, runs in swaps.items():
        times = [r["settle"] for r in runs]
        if any(t is None for t in times):
            print(f"  swap {case}: {sum(t is None for t in times)} of {len(times)} runs NOT "
                  f"settled within {ARGS.swap_window:.0f} s; goal {goals[case]:.0f} s NOT met")
            times = [t for t in times if t is not None]
        if not times:
            continue
        worst = max(times)
        delays = [r["max_delay"] for r in runs]
        print(f"  swap {case}: slowest command per run {', '.join(f'{d:.2f}' for d in delays)} "
              f"s; wrong {sum(r['wrong'] for r in runs)}, lost {sum(r['lost'] for r in runs)} "
              f"in all")
        print(f"  swap {case}: {', '.join(f'{t:.2f}' for t in times)} s; median "
              f"{statistics.median(times):.2f} s, max {worst:.2f} s; goal {goals[case]:.0f} s: "
              f"{'met' if worst <= goals[case] else 'NOT met'}")


if __name__ == "__main__":
    main()
