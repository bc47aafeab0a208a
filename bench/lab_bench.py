"""Memory, CPU and pass time of the adapter polling many simulated speakers, some of them hung.

usage: /usr/bin/python3 bench/lab_bench.py [--build DIR [DIR ...]] [--speakers 20] [--passes 5]
                                           [--delay-ms 20] [--hung N [N ...]] [--runs 1]
                                           [--toggle all|one] [--log-level debug|info]
                                           [--label-threads] [--pmap] [--keep]
Needs root (it builds the end-to-end lab's network namespaces). Each case builds a fresh lab:
Mosquitto and the adapter in one namespace, the speakers in the other, each answering every
request after a fixed delay. Nothing is left behind on exit, also on Ctrl-C or SIGTERM.

Cases: every adapter build given (the speaker simulator is the first build's) with every count
of hung speakers given, in that order, repeated --runs times; ratios are taken against the
first hung count of the same run and build. A hung speaker accepts requests and never answers
(the simulator's fault "hang"); it hangs from the end of pass 1 on, so that it was found and
polled once like the others. The hung speakers are the first ones of the saved speaker list
(the worst place for a poller that reads the speakers one after the other).

A pass starts on the polling tick; every speaker is read (/now_playing, then /volume), by a
sequential poller one after the other, by per-speaker workers at the same time. Before each
measured pass the mute of every live speaker is toggled (--toggle all; --toggle one toggles
only the last live speaker of the saved list, as the first version of this script did), so
each toggled speaker's read ends with exactly one mute report. Figures per case:
- pass wall time (debug log only): from the pass's first "now_playing" request line to the
  L-th mute report line after it, L the number of toggled speakers; with --toggle all that is
  the time until every live speaker has been read. The log's lines carry no thread, but each
  toggled speaker reports its mute exactly once per pass, so the count is exact. Checked per
  pass: every live speaker read once (now_playing + volume), every hung one once (now_playing,
  then "Cant get states from device" about 10 s later), exactly L mute reports.
- CPU per pass: utime+stime from /proc/PID/stat (10 ms ticks) and the threads' schedstat run
  times, over whole polling periods (sampled 12 s after each tick, once the hung reads have
  timed out), and schedstat inside the passes only (0.7 s before the tick to 0.2 s after the
  pass's last read ended, hung reads included; with --toggle one the untoggled reads end
  unseen, so that window gets 1 s more); per thread over the periods.
- churn: threads started and ended during the measured passes, and TCP connections opened
  from the adapter's namespace per pass (Tcp ActiveOpens of /proc/PID/net/snmp; only the
  adapter opens connections there while a pass runs).
- VmRSS, VmHWM and the thread count after the last pass.
Baselines in each lab, after pass 1: a plain sequential Python client doing the same reads
of the live speakers, and the same with one Python thread per speaker.
"""

import argparse
import http.client
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PERIOD = 15.0   # the adapter's polling period
STARTUP = 10.0  # the adapter's start-up browse
READ_TIMEOUT = 10.0  # the adapter's bound on one exchange
SAMPLE_AT = 12.0  # seconds after a tick at which whole periods are sampled


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", nargs="+", default=[str(ROOT / "build")],
                   help="build dirs whose vexo-adapter to run (default build/)")
    p.add_argument("--speakers", type=int, default=20)
    p.add_argument("--passes", type=int, default=5, help="polling passes to watch (>= 2)")
    p.add_argument("--delay-ms", type=int, default=20, help="answer delay of every speaker")
    p.add_argument("--hung", type=int, nargs="+", default=[0],
                   help="hung speakers; several counts run one after the other (default 0)")
    p.add_argument("--runs", type=int, default=1, help="rounds of all cases")
    p.add_argument("--toggle", default="all", choices=["all", "one"],
                   help="whose mute is toggled before each pass (default every live speaker)")
    p.add_argument("--log-level", default="debug", choices=["debug", "info"],
                   help="the adapter's log level; pass wall times need debug")
    p.add_argument("--label-threads", action="store_true",
                   help="name the adapter's threads from a gdb backtrace after the last pass")
    p.add_argument("--pmap", action="store_true", help="print pmap -x of the adapter at the end")
    p.add_argument("--keep", action="store_true", help="keep the logs' folders")
    a = p.parse_args()
    if a.passes < 2:
        p.error("--passes must be at least 2")
    if any(h < 0 or h >= a.speakers for h in a.hung):
        p.error("--hung must leave at least one live speaker")
    return a


ARGS = parse_args()
BUILDS = [Path(b).resolve() for b in ARGS.build]
# lab.py takes its binaries from the environment when it is imported.
os.environ["VEXO_BUILD"] = str(BUILDS[0])
os.environ["VEXO_SIM"] = str(BUILDS[0] / "tools" / "speaker-sim" / "speaker-sim")
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import helpers  # noqa: E402
import lab as labmod  # noqa: E402

LINE = re.compile(r"\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?\] (.*)$")
REQUEST = re.compile(r"New Request: GET http://([^:/]+):8090(/\w+)$")
MUTE = "New mute.report sent to quon"
CANT = "Cant get states from device "
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Interrupted(BaseException):
    pass


def on_term(signum, frame):
    raise Interrupted(f"signal {signum}")


# -- the adapter's log ---------------------------------------------------------------------------
def log_lines(lab):
    """(seconds, text) for every time-stamped line of the adapter's log so far."""
    out = []
    for raw in lab.adapter_log().splitlines():
        m = LINE.search(raw)
        if not m:
            continue
        t = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").timestamp()
        if m.group(2):
            t += float("0" + m.group(2))
        out.append((t, m.group(3)))
    return out


def first_poll(lines, debug):
    """Time of the first pass's start: its first now_playing request (debug) or, at info level,
    its first report less one answer delay."""
    for t, text in lines:
        if debug and (m := REQUEST.match(text)) and m.group(2) == "/now_playing":
            return t
        if not debug and text == "New metadata message sent to quon":
            return t - ARGS.delay_ms / 1000.0
    return None


def wait_lines(lab, pred, count, since, timeout, what):
    """The lines at or after `since` for which pred holds, once there are `count` of them."""
    deadline = time.monotonic() + timeout
    while True:
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}:\n"
                               f"{lab.adapter_log()[-3000:]}")
        found = [(t, text) for t, text in log_lines(lab) if t >= since and pred(text)]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: {len(found)} of {count} within {timeout:.0f}s:\n"
                               f"{lab.adapter_log()[-3000:]}")
        time.sleep(0.05)


def pass_lines(lines, tick):
    """The lines of the pass that starts on `tick` (a little slack for the log's clock)."""
    return [(t, text) for t, text in lines if tick - 0.5 <= t < tick + PERIOD - 0.5]


def check_pass(k, lines, live_ips, hung_ips, toggled):
    """Pass k's start and the end of its last toggled read, after checking that every speaker
    was read as expected; debug log only."""
    reads = {}
    for t, text in lines:
        if m := REQUEST.match(text):
            reads.setdefault((m.group(1), m.group(2)), []).append(t)
    bad = []
    for ip in live_ips:
        for path in ("/now_playing", "/volume"):
            if len(reads.get((ip, path), [])) != 1:
                bad.append(f"{ip}{path} read {len(reads.get((ip, path), []))} times")
    for ip in hung_ips:
        if len(reads.get((ip, "/now_playing"), [])) != 1 or (ip, "/volume") in reads:
            bad.append(f"hung {ip} read {reads.get((ip, '/now_playing'))} / "
                       f"{reads.get((ip, '/volume'))}")
    cants = [(t, text[len(CANT):]) for t, text in lines if text.startswith(CANT)]
    if sorted(ip for _, ip in cants) != sorted(hung_ips):
        bad.append(f"'{CANT.strip()}' lines for {[ip for _, ip in cants]}, hung {hung_ips}")
    mutes = [t for t, text in lines if text == MUTE]
    if len(mutes) != toggled:
        bad.append(f"{len(mutes)} mute reports, {toggled} toggled")
    if bad:
        raise RuntimeError(f"pass {k}: " + "; ".join(bad))
    start = min(min(ts) for ts in reads.values())
    return start, max(mutes), [t - reads[(ip, "/now_playing")][0] for t, ip in cants]


def odd_lines(lines):
    """Warning and error lines other than the expected time-outs of hung speakers."""
    out = []
    for _, text in lines:
        if text.startswith(CANT) or REQUEST.match(text) or text.startswith("New ") \
                or text.startswith("source: "):
            continue
        out.append(text)
    return out


# -- /proc ---------------------------------------------------------------------------------------
def proc_status(pid):
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def kib(text):
    return int(text.split()[0])


def cpu_ticks_ms(pid):
    # Fields after the command's closing parenthesis; utime and stime are fields 14 and 15.
    rest = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) * 1000.0 / CLK_TCK


def thread_cpu(pid):
    """tid -> (schedstat run time in ns, times run on a CPU), for every thread alive now."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            f = (task / "schedstat").read_text().split()
            out[int(task.name)] = (int(f[0]), int(f[2]))
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return out


def active_opens(pid):
    """TCP connections opened so far from the namespace the process lives in."""
    lines = [ln.split() for ln in Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
             if ln.startswith("Tcp:")]
    return int(lines[1][lines[0].index("ActiveOpens")])


class Sample:
    def __init__(self, pid):
        self.ticks_ms = cpu_ticks_ms(pid)
        self.threads = thread_cpu(pid)
        # Ended threads' run time stays in the process's total; schedstat of live ones is finer.
        self.sched_ms = sum(ns for ns, _ in self.threads.values()) / 1e6
        self.opens = active_opens(pid)


def thread_names(pid):
    """tid -> what the thread runs, from the outermost frame of the adapter's own code in a
    gdb backtrace (the process stops for the moment gdb needs)."""
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                         capture_output=True, text=True, timeout=120).stdout
    names, tid, frames = {}, None, []

    def close():
        if tid is None:
            return
        name = None
        for f, lib in reversed(frames):
            if f.startswith(("vexo::", "quonkit::", "MQTTAsync_", "main")) and "{lambda" not in f:
                name = f
                break
        # Without symbols of our own code in it, the library that runs the thread.
        libs = [lib for _, lib in reversed(frames) if lib and not lib.startswith("libc.")]
        names[tid] = name or (f"a thread of {libs[0]}" if libs else "?")

    for line in out.splitlines():
        if m := re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", line):
            close()
            tid, frames = int(m.group(1)), []
        elif m := re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+?)(?: \(|$)", line):
            lib = re.search(r" from \S*/([^/\s]+)$", line)
            frames.append((m.group(1), lib.group(1) if lib else None))
    close()
    return names


# -- baselines -----------------------------------------------------------------------------------
def read_speaker(s):
    conn = http.client.HTTPConnection(s.ip, 8090, timeout=5)
    try:
        for path in ("/now_playing", "/volume"):
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                raise RuntimeError(f"baseline: {s.ip}{path} answered {resp.status}")
    finally:
        conn.close()


def baseline_sequential(lab, speakers):
    """The same reads as one pass, by a plain client reading one speaker after the other."""
    t0 = time.monotonic()
    with labmod.netns(lab.hub):
        for s in speakers:
            read_speaker(s)
    return time.monotonic() - t0


def baseline_concurrent(lab, speakers):
    """The same reads with one thread per speaker, all started together."""
    errors = []

    def one(s):
        try:
            read_speaker(s)
        except Exception as e:  # reported below, after the other threads
            errors.append(e)

    # Threads started inside the block inherit the namespace.
    with labmod.netns(lab.hub):
        threads = [threading.Thread(target=one, args=(s,)) for s in speakers]
        t0 = time.monotonic()
        for t in threads:
            t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return time.monotonic() - t0


# -- one case ------------------------------------------------------------------------------------
def run_once(tmp, args, adapter, hung):
    labmod.ADAPTER = adapter
    lab = labmod.Lab(tmp)
    debug = args.log_level == "debug"
    try:
        print(f"  lab namespaces {lab.hub} {lab.lan}, logs in {tmp}", flush=True)
        lab.up()
        speakers = []
        for i in range(args.speakers):
            s = lab.start_speaker(f"BENCH{i:02d}", f"Speaker{i:02d}")
            s.fault(delay_ms=args.delay_ms)
            speakers.append(s)
        by_id = {s.device_id: s for s in speakers}
        lab.start_broker()
        lab.announce(speakers)
        wd = lab.workdir(log_level=args.log_level)
        lab.start_adapter(wd)
        pid = lab.adapter.pid
        # Popen's child becomes "ip netns exec", which execs the adapter in place.
        labmod.wait_for(lambda: Path(f"/proc/{pid}/comm").read_text().strip() == "vexo-adapter",
                        5, "the adapter's exec")
        delay = args.delay_ms / 1000.0

        # Pass 1 reports every speaker for the first time; it is start-up and only shown apart.
        started = time.time() - 1.0
        mutes1 = wait_lines(lab, lambda text: text == MUTE, args.speakers, started,
                            STARTUP + PERIOD + args.speakers * 2 * (delay + 1.0), "pass 1 mutes")
        tick1 = first_poll(log_lines(lab), debug)
        wall1 = mutes1[-1][0] - tick1 if debug else None
        order = [by_id[i] for i, _ in helpers.saved_players(wd)]
        if sorted(s.ip for s in order) != sorted(s.ip for s in speakers):
            raise RuntimeError(f"saved list {[s.ip for s in order]}")
        hung_sp, live = order[:hung], order[hung:]
        toggled = live if args.toggle == "all" else live[-1:]
        seq = min(baseline_sequential(lab, live) for _ in range(2))
        conc = min(baseline_concurrent(lab, live) for _ in range(2))
        for s in hung_sp:
            s.fault(hang=True)
        if time.time() > tick1 + SAMPLE_AT - 0.5:
            raise RuntimeError("pass 1 and the baselines took too long to sample period 1")
        time.sleep(max(0.0, tick1 + SAMPLE_AT - time.time()))
        period0 = Sample(pid)

        muted = False
        walls, inside, opens_pass, hung_timeouts, odd = [], [], [], [], []
        mute_since = time.time()
        for k in range(2, args.passes + 1):
            muted = not muted
            for s in toggled:
                s.set_state(muted=muted)
            tick = tick1 + (k - 1) * PERIOD
            time.sleep(max(0.0, tick - 0.7 - time.time()))
            before = Sample(pid)
            mutes = wait_lines(lab, lambda text: text == MUTE, len(toggled), mute_since,
                               PERIOD, f"pass {k} mutes")
            mute_since = mutes[len(toggled) - 1][0] + 0.001
            end = mutes[len(toggled) - 1][0]
            if args.toggle == "one":
                end += 1.0
            if hung_sp:
                cants = wait_lines(lab, lambda text: text.startswith(CANT), hung * (k - 1),
                                   tick1, READ_TIMEOUT + 5, f"pass {k} hung time-outs")
                end = max(end, cants[-1][0])
            time.sleep(max(0.0, end + 0.2 - time.time()))
            after = Sample(pid)
            inside.append(after.sched_ms - before.sched_ms)
            opens_pass.append(after.opens - before.opens)
            if debug:
                lines = pass_lines(log_lines(lab), tick)
                start, last, timeouts = check_pass(k, lines, [s.ip for s in live],
                                                   [s.ip for s in hung_sp], len(toggled))
                if abs(start - tick) > 0.5:
                    raise RuntimeError(f"pass {k} started {start - tick:+.2f}s off its tick")
                walls.append(last - start)
                hung_timeouts += timeouts
                odd += odd_lines(lines)
            time.sleep(max(0.0, tick + SAMPLE_AT - time.time()))
        period1 = Sample(pid)

        status = proc_status(pid)
        names = thread_names(pid) if args.label_threads else {}
        n = args.passes - 1
        per_thread = {}
        for tid, (ns, runs) in period1.threads.items():
            key = f"{names.get(tid, 'main' if tid == pid else 'thread')}"
            ns0, runs0 = period0.threads.get(tid, (0, 0))
            per_thread.setdefault(key, []).append(((ns - ns0) / 1e6 / n, (runs - runs0) / n))
        r = {
            "hung": hung,
            "rss_kib": kib(status["VmRSS"]),
            "hwm_kib": kib(status["VmHWM"]),
            "threads": int(status["Threads"]),
            "anon_kib": kib(status["RssAnon"]),
            "file_kib": kib(status["RssFile"]),
            "threads_started": len(set(period1.threads) - set(period0.threads)),
            "threads_ended": len(set(period0.threads) - set(period1.threads)),
            "cpu_period_ticks_ms": (period1.ticks_ms - period0.ticks_ms) / n,
            "cpu_period_sched_ms": (period1.sched_ms - period0.sched_ms) / n,
            "cpu_pass_sched_ms": statistics.mean(inside),
            "opens_pass": opens_pass,
            "opens_period": (period1.opens - period0.opens) / n,
            "expected_opens": 2 * len(live) + hung,
            "wall_pass1_s": wall1,
            "walls_s": walls,
            "hung_timeouts_s": hung_timeouts,
            "baseline_seq_s": seq,
            "baseline_conc_s": conc,
            "answer_sum_s": 2 * len(live) * delay,
            "per_thread": per_thread,
            "odd": odd,
            "toggled": len(toggled),
        }
        if args.pmap:
            r["pmap"] = subprocess.run(["pmap", "-x", str(pid)], capture_output=True,
                                       text=True).stdout
        return r
    except Exception:
        if (tmp / "adapter.log").exists():
            print(f"--- {tmp / 'adapter.log'}\n{lab.adapter_log()[-3000:]}", file=sys.stderr)
        raise
    finally:
        lab.down_unbroken()
        left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        if lab.hub in left or lab.lan in left:
            print(f"WARNING: namespaces left behind: {left}", file=sys.stderr)


def report(label, r, ref, args):
    print(f"{label}: {args.speakers} speakers, {r['hung']} hung, {args.passes} passes, "
          f"delay {args.delay_ms} ms, log level {args.log_level}, {r['toggled']} mutes toggled")
    print(f"  VmRSS {r['rss_kib'] / 1024:.2f} MiB  VmHWM {r['hwm_kib'] / 1024:.2f} MiB  "
          f"(anon {r['anon_kib'] / 1024:.2f} MiB, file {r['file_kib'] / 1024:.2f} MiB), "
          f"{r['threads']} threads; during passes 2..N {r['threads_started']} threads started, "
          f"{r['threads_ended']} ended")
    print(f"  TCP connections opened per pass: {r['opens_pass']} "
          f"(per period {r['opens_period']:.1f}; reads need {r['expected_opens']})")
    print(f"  CPU per period (passes 2..N, utime+stime ticks): {r['cpu_period_ticks_ms']:.1f} ms")
    print(f"  CPU per period (schedstat):                      {r['cpu_period_sched_ms']:.2f} ms")
    print(f"  CPU per pass only (schedstat):                   {r['cpu_pass_sched_ms']:.2f} ms")
    groups = sorted(r["per_thread"].items(), key=lambda kv: -sum(ms for ms, _ in kv[1]))
    print("  CPU per period by thread (schedstat: ms, times on a CPU; threads running the same "
          "code summed): " + ", ".join(
              f"{k} {sum(ms for ms, _ in v):.2f} ms {sum(n for _, n in v):.0f}x" +
              (f" ({len(v)} threads, max {max(ms for ms, _ in v):.2f} ms "
               f"{max(n for _, n in v):.0f}x)" if len(v) > 1 else "") for k, v in groups))
    print(f"  baselines over the live speakers: sequential Python {r['baseline_seq_s'] * 1000:.0f} "
          f"ms, one Python thread per speaker {r['baseline_conc_s'] * 1000:.0f} ms; answer sum "
          f"{r['answer_sum_s'] * 1000:.0f} ms")
    if r["walls_s"]:
        w = r["walls_s"]
        print(f"  pass wall: pass 1 {r['wall_pass1_s'] * 1000:.0f} ms; passes 2..N "
              f"{', '.join(f'{x * 1000:.0f}' for x in w)} ms "
              f"(mean {statistics.mean(w) * 1000:.0f}, "
              f"median {statistics.median(w) * 1000:.0f}); vs threaded baseline "
              f"{statistics.mean(w) / r['baseline_conc_s']:.2f}")
        if r["hung_timeouts_s"]:
            t = r["hung_timeouts_s"]
            print(f"  hung reads ended after {min(t):.2f}-{max(t):.2f} s")
        if ref is not None and ref is not r and ref["walls_s"]:
            ratio = statistics.mean(w) / statistics.mean(ref["walls_s"])
            print(f"  ratio of mean pass wall to {ref['hung']} hung: {ratio:.3f} "
                  f"(goal <= 1.2: {'met' if ratio <= 1.2 else 'NOT met'})")
    if ref is not None and ref is not r:
        print(f"  ratio of CPU per period to {ref['hung']} hung: "
              f"{r['cpu_period_sched_ms'] / ref['cpu_period_sched_ms']:.3f} (schedstat)")
    if r["odd"]:
        print(f"  other log lines in the passes: {sorted(set(r['odd']))[:10]}")
    if "pmap" in r:
        print("  resident KiB by mapping (pmap -x, summed per file, top 20):")
        for kb, name in pmap_by_file(r["pmap"])[:20]:
            print(f"    {kb:8d}  {name}")


def pmap_by_file(text):
    sums = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) < 6 or not re.fullmatch(r"[0-9a-f]{16}", f[0]):
            continue
        name = " ".join(f[5:])
        sums[name] = sums.get(name, 0) + int(f[2])
    return sorted(((kb, name) for name, kb in sums.items()), reverse=True)


def summary(results, args):
    print("summary (mean over passes 2..N per case):")
    print("  build | hung | pass wall ms | ratio to first hung count | CPU/period ticks | "
          "CPU/period schedstat | CPU in pass | conns/pass | threads | VmRSS MiB | load")
    for build, run, r, ref, load in results:
        wall = statistics.mean(r["walls_s"]) * 1000 if r["walls_s"] else float("nan")
        ratio = (statistics.mean(r["walls_s"]) / statistics.mean(ref["walls_s"])
                 if r["walls_s"] and ref["walls_s"] else float("nan"))
        print(f"  {build} run {run} | {r['hung']} | {wall:.0f} | {ratio:.3f} | "
              f"{r['cpu_period_ticks_ms']:.1f} | {r['cpu_period_sched_ms']:.2f} | "
              f"{r['cpu_pass_sched_ms']:.2f} | {statistics.mean(r['opens_pass']):.1f} | "
              f"{r['threads']} | {r['rss_kib'] / 1024:.2f} | {load}")


def main():
    if os.geteuid() != 0:
        sys.exit("lab_bench.py needs root to build network namespaces")
    for b in [labmod.SIM] + [b / "vexo-adapter" for b in BUILDS]:
        if not b.exists():
            sys.exit(f"build first: {b} is missing")
    signal.signal(signal.SIGTERM, on_term)
    print(f"machine: nproc {os.cpu_count()}, {_cpu_model()}, load {_load()}; "
          f"builds {', '.join(map(str, BUILDS))}")
    results = []
    for run in range(1, ARGS.runs + 1):
        for build in BUILDS:
            ref = None
            for hung in ARGS.hung:
                tmp = Path(tempfile.mkdtemp(prefix="vexo-bench-"))
                load0 = _load()
                try:
                    r = run_once(tmp, ARGS, build / "vexo-adapter", hung)
                except (KeyboardInterrupt, Interrupted) as e:
                    print(f"interrupted ({str(e) or 'Ctrl-C'}); lab removed", file=sys.stderr)
                    sys.exit(130)
                finally:
                    if ARGS.keep:
                        print(f"logs kept in {tmp}")
                    else:
                        shutil.rmtree(tmp, ignore_errors=True)
                ref = ref or r
                load = f"{load0} -> {_load()}"
                report(f"run {run}, build {build}", r, ref, ARGS)
                print(f"  load average (1 min) at the start and the end: {load}", flush=True)
                results.append((_label(build), run, r, ref, load))
    summary(results, ARGS)


def _label(build):
    try:
        return str(build.relative_to(ROOT))
    except ValueError:
        return str(build)


def _load():
    return f"{os.getloadavg()[0]:.1f}"


def _cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    main()
