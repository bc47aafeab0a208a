"""Memory, CPU and pass time of the adapter polling many simulated speakers.

usage: /usr/bin/python3 bench/lab_bench.py [--build DIR] [--speakers 20] [--passes 3]
                                           [--delay-ms 20] [--runs 1] [--pmap] [--keep]
Needs root (it builds the end-to-end lab's network namespaces). Each run builds a fresh lab:
Mosquitto and the adapter in one namespace, the speakers in the other, each answering every
request after a fixed delay so that the sum of the answer times of a pass is known. Nothing
is left behind on exit, also on Ctrl-C or SIGTERM.

Figures per run:
- VmRSS and VmHWM of the adapter after the last pass;
- CPU per pass, passes 2..N (pass 1 reports every speaker for the first time, so it is shown
  apart): utime+stime from /proc/PID/stat (10 ms ticks) over whole polling periods, and the
  sum of the threads' schedstat run times (ns) inside the passes only;
- pass wall time from the adapter's debug log, against the sum of the answer delays and
  against a plain sequential Python client doing the same requests in the same lab.
"""

import argparse
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PERIOD = 15.0   # the adapter's polling period
STARTUP = 10.0  # the adapter's start-up browse


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build"), help="build dir (default build/)")
    p.add_argument("--speakers", type=int, default=20)
    p.add_argument("--passes", type=int, default=3, help="polling passes to watch (>= 2)")
    p.add_argument("--delay-ms", type=int, default=20, help="answer delay of every speaker")
    p.add_argument("--runs", type=int, default=1, help="fresh labs, one after the other")
    p.add_argument("--log-level", default="debug", choices=["debug", "info"],
                   help="the adapter's log level; pass wall times need debug")
    p.add_argument("--pmap", action="store_true", help="print pmap -x of the adapter at the end")
    p.add_argument("--keep", action="store_true", help="keep the logs' folder")
    a = p.parse_args()
    if a.passes < 2:
        p.error("--passes must be at least 2")
    return a


ARGS = parse_args()
BUILD = Path(ARGS.build).resolve()
# lab.py takes its binaries from the environment when it is imported.
os.environ["VEXO_BUILD"] = str(BUILD)
os.environ["VEXO_SIM"] = str(BUILD / "tools" / "speaker-sim" / "speaker-sim")
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import helpers  # noqa: E402
import lab as labmod  # noqa: E402

LINE = re.compile(r"\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?\] (.*)$")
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


def passes(lab):
    """The passes seen in the log: lists of (t, text) from each pass's first now-playing read.

    A pass is the run of lines from one "now_playing" request of the first polled speaker to
    the next; the first polled speaker is the one read first after start-up.
    """
    lines = log_lines(lab)
    reads = [(i, t, text) for i, (t, text) in enumerate(lines)
             if text.startswith("New Request: GET ") and text.endswith("/now_playing")]
    if not reads:
        return []
    first_url = reads[0][2]
    starts = [i for i, _, text in reads if text == first_url]
    out = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(lines)
        out.append(lines[s:e])
    return out


def pass_order(one_pass):
    return [text.split("http://", 1)[1].split(":", 1)[0] for _, text in one_pass
            if text.startswith("New Request: GET ") and text.endswith("/now_playing")]


def wait_mute(lab, count, timeout):
    """Time of the count-th mute report line: pass 1 ends with the n-th (it reports every
    speaker), pass k > 1 with the (n+k-1)-th (only the last speaker's mute is toggled)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if lab.adapter.poll() is not None:
            raise RuntimeError(f"adapter exited with {lab.adapter.returncode}:\n"
                               f"{lab.adapter_log()[-3000:]}")
        mutes = [t for t, text in log_lines(lab) if text == "New mute.report sent to quon"]
        if len(mutes) >= count:
            return mutes[count - 1]
        time.sleep(0.05)
    raise RuntimeError(f"mute report {count} not seen within {timeout:.0f}s:\n"
                       f"{lab.adapter_log()[-3000:]}")


def request_overheads(one_pass, delay_s):
    """Per read, the time beyond the speaker's delay, in ms, from consecutive log lines.

    now_playing: from its request line to its "source:" line; volume: from its request line
    to the next speaker's now-playing request line (or the pass's closing mute report).
    """
    out = []
    for i, (t, text) in enumerate(one_pass):
        if not text.startswith("New Request: GET "):
            continue
        closer = "source: " if text.endswith("/now_playing") else None
        for t2, text2 in one_pass[i + 1:]:
            if closer and text2.startswith(closer):
                out.append((t2 - t - delay_s) * 1000)
                break
            if not closer and (text2.startswith("New Request: GET ")
                               or text2 == "New mute.report sent to quon"):
                out.append((t2 - t - delay_s) * 1000)
                break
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


def cpu_sched_ms(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total / 1e6


def thread_cpu(pid):
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out[task.name] = ((task / "comm").read_text().strip(),
                              int((task / "schedstat").read_text().split()[0]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def thread_diff(a, b, n):
    """Per thread name, ms of CPU per period between two thread_cpu samples."""
    out = {}
    for tid, (comm, ns) in b.items():
        key = f"{comm}({tid})"
        out[key] = (ns - a.get(tid, (comm, 0))[1]) / 1e6 / n
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def cpu_sample(pid):
    return cpu_ticks_ms(pid), cpu_sched_ms(pid)


# -- baseline ------------------------------------------------------------------------------------
def baseline_pass(lab, speakers):
    """The same reads as one adapter pass, by a plain sequential client in the hub namespace."""
    import http.client
    t0 = time.monotonic()
    with labmod.netns(lab.hub):
        for s in speakers:
            conn = http.client.HTTPConnection(s.ip, 8090, timeout=5)
            for path in ("/now_playing", "/volume"):
                conn.request("GET", path)
                resp = conn.getresponse()
                resp.read()
                if resp.status != 200:
                    raise RuntimeError(f"baseline: {s.ip}{path} answered {resp.status}")
            conn.close()
    return time.monotonic() - t0


# -- one run -------------------------------------------------------------------------------------
def run_once(tmp, args):
    lab = labmod.Lab(tmp)
    try:
        print(f"  lab namespaces {lab.hub} {lab.lan}, logs in {tmp}", flush=True)
        lab.up()
        speakers = []
        for i in range(args.speakers):
            s = lab.start_speaker(f"BENCH{i:02d}", f"Speaker{i:02d}")
            s.fault(delay_ms=args.delay_ms)
            speakers.append(s)
        by_ip = {s.ip: s for s in speakers}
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
        pass_timeout = STARTUP + PERIOD + args.speakers * 2 * (delay + 1.0)

        # Pass 1 reports everything; it is start-up and is only shown apart.
        debug = args.log_level == "debug"
        end1 = wait_mute(lab, args.speakers, pass_timeout)
        after = [cpu_sample(pid)]
        threads0 = thread_cpu(pid)
        # The poller reads the speakers in the order of the saved list.
        order = [by_id[i] for i, _ in helpers.saved_players(wd)]
        if sorted(s.ip for s in order) != sorted(by_ip):
            raise RuntimeError(f"saved list {order}, expected {sorted(by_ip)}")
        last = order[-1]
        walls, overheads = [], []
        if debug:
            p1 = passes(lab)[0]
            if pass_order(p1) != [s.ip for s in order]:
                raise RuntimeError(f"pass 1 read {pass_order(p1)}, saved {order}")
            start1 = p1[0][0]
            walls.append(end1 - start1)
            overheads += request_overheads(p1, delay)
        else:
            start1 = next(t for t, text in log_lines(lab)
                          if text == "New metadata message sent to quon")
        baseline = min(baseline_pass(lab, speakers) for _ in range(2))

        muted = False
        inside = []  # schedstat ms inside passes 2..N
        for k in range(2, args.passes + 1):
            muted = not muted
            last.set_state(muted=muted)
            # The pass starts on its tick; sample just before it.
            tick = start1 + (k - 1) * PERIOD
            time.sleep(max(0.0, tick - 0.7 - time.time()))
            before = cpu_sample(pid)
            endk = wait_mute(lab, args.speakers + k - 1, PERIOD + pass_timeout)
            time.sleep(0.2)
            sample = cpu_sample(pid)
            after.append(sample)
            inside.append(sample[1] - before[1])
            if debug:
                ps = passes(lab)
                gap = ps[k - 1][0][0] - ps[k - 2][0][0]
                if gap < PERIOD * 0.8:
                    raise RuntimeError(f"pass {k} started {gap:.2f}s after pass {k - 1}, "
                                       f"expected {PERIOD:.0f}s")
                walls.append(endk - ps[k - 1][0][0])
                overheads += request_overheads(ps[k - 1], delay)
        threads1 = thread_cpu(pid)

        status = proc_status(pid)
        n = args.passes - 1
        r = {
            "rss_kib": kib(status["VmRSS"]),
            "hwm_kib": kib(status["VmHWM"]),
            "threads": int(status["Threads"]),
            "anon_kib": kib(status["RssAnon"]),
            "file_kib": kib(status["RssFile"]),
            "cpu_period_ticks_ms": (after[-1][0] - after[0][0]) / n,
            "cpu_period_sched_ms": (after[-1][1] - after[0][1]) / n,
            "cpu_pass_sched_ms": sum(inside) / n,
            "wall_pass1_s": walls[0] if walls else None,
            "wall_pass_s": statistics.mean(walls[1:]) if walls else None,
            "answer_sum_s": 2 * args.speakers * delay,
            "baseline_s": baseline,
            "overhead_ms_median": statistics.median(overheads) if overheads else None,
            "overhead_ms_max": max(overheads) if overheads else None,
            "threads_ms": thread_diff(threads0, threads1, n),
        }
        if args.pmap:
            r["pmap"] = subprocess.run(["pmap", "-x", str(pid)], capture_output=True,
                                       text=True).stdout
        return r, lab
    except Exception:
        for p in lab.procs:
            if hasattr(p, "log_path") and p.log_path.exists() and "adapter" in p.log_path.name:
                print(f"--- {p.log_path}\n{p.log_path.read_text(errors='replace')[-3000:]}",
                      file=sys.stderr)
        raise
    finally:
        # Ctrl-C again must not cut the teardown short.
        old = signal.signal(signal.SIGINT, signal.SIG_IGN)
        oldterm = signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            lab.down()
        finally:
            signal.signal(signal.SIGINT, old)
            signal.signal(signal.SIGTERM, oldterm)
        left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        if lab.hub in left or lab.lan in left:
            print(f"WARNING: namespaces left behind: {left}", file=sys.stderr)


def report(i, r, args):
    print(f"run {i}: {args.speakers} speakers, {args.passes} passes, delay {args.delay_ms} ms, "
          f"log level {args.log_level}")
    print(f"  VmRSS {r['rss_kib'] / 1024:.2f} MiB  VmHWM {r['hwm_kib'] / 1024:.2f} MiB  "
          f"(anon {r['anon_kib'] / 1024:.2f} MiB, file {r['file_kib'] / 1024:.2f} MiB), "
          f"{r['threads']} threads")
    print(f"  CPU per period (passes 2..N, utime+stime ticks): {r['cpu_period_ticks_ms']:.1f} ms")
    print(f"  CPU per period (schedstat):                      {r['cpu_period_sched_ms']:.2f} ms")
    print(f"  CPU per pass only (schedstat):                   {r['cpu_pass_sched_ms']:.2f} ms")
    print("  CPU per period by thread (schedstat, ms): " +
          ", ".join(f"{k} {v:.2f}" for k, v in r["threads_ms"].items()))
    base_ratio = r["baseline_s"] / r["answer_sum_s"] if r["answer_sum_s"] else float("nan")
    if r["wall_pass_s"] is not None:
        ratio = r["wall_pass_s"] / r["answer_sum_s"] if r["answer_sum_s"] else float("nan")
        print(f"  pass wall: pass 1 {r['wall_pass1_s'] * 1000:.0f} ms, passes 2..N "
              f"{r['wall_pass_s'] * 1000:.0f} ms; answer sum {r['answer_sum_s'] * 1000:.0f} ms; "
              f"ratio {ratio:.3f}; vs baseline {r['wall_pass_s'] / r['baseline_s']:.3f}")
        print(f"  time per read beyond the delay: median {r['overhead_ms_median']:.1f} ms, "
              f"max {r['overhead_ms_max']:.1f} ms (log stamps have 1 ms resolution)")
    print(f"  baseline (sequential Python client, same reads): {r['baseline_s'] * 1000:.0f} ms, "
          f"ratio to answer sum {base_ratio:.3f}")
    rss_ok = r["rss_kib"] < 8 * 1024
    cpu_ok = max(r["cpu_period_ticks_ms"], r["cpu_period_sched_ms"]) < 5.0
    print(f"  goals: RSS < 8 MiB {'met' if rss_ok else 'NOT met'}; "
          f"CPU per pass < 5 ms {'met' if cpu_ok else 'NOT met'}")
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


def main():
    if os.geteuid() != 0:
        sys.exit("lab_bench.py needs root to build network namespaces")
    for b in (labmod.ADAPTER, labmod.SIM):
        if not b.exists():
            sys.exit(f"build first: {b} is missing")
    signal.signal(signal.SIGTERM, on_term)
    print(f"machine: nproc {os.cpu_count()}, "
          f"{_cpu_model()}, load {os.getloadavg()[0]:.1f}; build {BUILD}")
    for i in range(1, ARGS.runs + 1):
        tmp = Path(tempfile.mkdtemp(prefix="vexo-bench-"))
        try:
            r, _ = run_once(tmp, ARGS)
        except (KeyboardInterrupt, Interrupted) as e:
            print(f"interrupted ({str(e) or 'Ctrl-C'}); lab removed", file=sys.stderr)
            sys.exit(130)
        finally:
            if ARGS.keep:
                print(f"logs kept in {tmp}")
            else:
                shutil.rmtree(tmp, ignore_errors=True)
        report(i, r, ARGS)
        print(f"  load average at the end: {os.getloadavg()[0]:.1f}")


def _cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    main()
