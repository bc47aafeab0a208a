"""Figures of the adapter on the hub VM (scripts/hub-vm bench): boot to running, the command round
trip, memory with 2 and with 20 speakers pushing, CPU per polling period with 20 speakers against
the amd64 build in the same lab, and the sizes. Prints a Markdown table; the raw figures go to
bench.json in the run folder.

The VM is pure emulation (TCG) on a shared 2-core machine: its CPU figures say how the adapter
behaves, not how fast a real ARM board is; the amd64 figure of the same run is the yardstick.
"""

import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from rig import RUN, Rig  # noqa: E402
from helpers import ADAPTER_CMD, dev_cmd, dev_evt, of_type, wait_log  # noqa: E402
from lab import ADAPTER, wait_for  # noqa: E402

PERIOD = 15
PERIODS = 4
SPEAKERS = 20
TICK_MS = 10  # USER_HZ 100 on both


def pushing(speaker):
    return speaker.push_state()["connections"] == 1


def vm_memory(rig):
    pid = rig.adapter_pid()
    status = dict(line.split(":", 1) for line in
                  rig.sh(f"cat /proc/{pid}/status").splitlines() if ":" in line)
    kb = {k: int(status[k].split()[0]) for k in ("VmRSS", "RssAnon", "RssFile")}
    rollup = dict(line.split(":", 1) for line in
                  rig.sh(f"cat /proc/{pid}/smaps_rollup").splitlines()[1:] if ":" in line)
    kb["Pss"] = int(rollup["Pss"].split()[0])
    current = rig.sh("systemctl show -p MemoryCurrent --value vexo-adapter").strip()
    kb["MemoryCurrent"] = int(current) // 1024 if current.isdigit() else None
    kb["Threads"] = int(status["Threads"])
    return kb


def cpu_ms(read):
    """CPU of a process over PERIODS polling periods, per period: (ticks, schedstat)."""
    t0, s0 = read()
    time.sleep(PERIOD * PERIODS)  # a measuring window, not a wait for an event
    t1, s1 = read()
    return (t1 - t0) * TICK_MS / PERIODS, (s1 - s0) / 1e6 / PERIODS


def proc_cpu_script(pid):
    """A shell line that prints utime+stime and the threads' summed run time (ns)."""
    return (f"cut -d' ' -f14,15 /proc/{pid}/stat; "
            f"cat /proc/{pid}/task/*/schedstat | awk '{{s += $1}} END {{printf \"%.0f\\n\", s}}'")


def parse_cpu(out):
    ticks, run = out.strip().splitlines()
    return sum(int(t) for t in ticks.split()), int(float(run))


def host_cpu(pid):
    out = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(out[11]) + int(out[12])
    run = sum(int(Path(t, "schedstat").read_text().split()[0])
              for t in Path(f"/proc/{pid}/task").iterdir())
    return ticks, run


def pushes(rig, hub, speakers, seconds):
    """Each speaker changes its volume by hand about once a second; returns the reports seen."""
    seen = 0
    deadline = time.monotonic() + seconds
    level = 10
    while time.monotonic() < deadline:
        level = 10 + (level + 1) % 40
        for s in speakers:
            s.set_state(volume=level)
        seen += len([m for m in hub.drain(1.0) if m[1] and m[1].get("type") == "evt.volume.report"])
    return seen


def main():
    rig = Rig()
    out = {}
    try:
        rig.up()
        out["boot_to_running_s"] = round(rig.wait_running(), 1)
        line = next(l for l in rig.sh("journalctl -b -u vexo-adapter -o short-monotonic "
                                      "--no-pager").splitlines()
                    if "Connection established with MQTT broker" in l)
        out["kernel_to_connected_s"] = float(line.split("]")[0].strip("[ "))
        out["binary_bytes"] = int(rig.sh("stat -c %s /usr/bin/vexo-adapter"))
        out["package_bytes"] = os.path.getsize(os.environ["VEXO_HUB_DEB"])
        hub = rig.hub_client()

        s = rig.speakers[0]
        times = []
        for i in range(20):
            t0 = time.monotonic()
            uid = hub.send(dev_cmd(s.device_id), "cmd.volume.set", "media_player", "int", 20 + i)
            hub.expect(of_type("evt.volume.report", dev_evt(s.device_id), uid), 30)
            times.append((time.monotonic() - t0) * 1000)
        out["round_trip_ms"] = {"median": round(statistics.median(times), 1),
                                "p90": round(sorted(times)[17], 1), "max": round(max(times), 1)}

        for sp in rig.speakers:
            wait_for(lambda: pushing(sp), 30, "push channels")
        out["pushed_reports_2"] = pushes(rig, hub, rig.speakers, 15)
        out["memory_2"] = vm_memory(rig)

        for i in range(len(rig.speakers), SPEAKERS):
            rig.add_speaker(f"SIMBENCH{i:04d}", f"Room {i}")
        uid = hub.send(ADAPTER_CMD, "cmd.system.sync", "vexo", "null", None, resp_to="bench/sync")
        hub.expect(of_type("evt.pd7.response", "bench/sync", uid), 60)
        for sp in rig.speakers:
            wait_for(lambda: pushing(sp), 60, "push channels")
        out["pushed_reports_20"] = pushes(rig, hub, rig.speakers, 15)
        out["memory_20"] = vm_memory(rig)
        hub.drain(2)
        pid = rig.adapter_pid()
        out["cpu_20_vm"] = cpu_ms(lambda: parse_cpu(rig.sh(proc_cpu_script(pid))))
        out["memory_20_after_idle"] = vm_memory(rig)

        # The amd64 build in the same lab, on the same broker and speakers, the VM's adapter
        # stopped (one client id).
        rig.sh("systemctl stop vexo-adapter")
        wait_for(lambda: not any(pushing(sp) for sp in rig.speakers), 30, "channels closed")
        wd = rig.lab.workdir(log_level="info")
        native = rig.lab.start_adapter(wd)
        wait_log(rig.lab, "No more entries.", 40)
        for sp in rig.speakers:
            wait_for(lambda: pushing(sp), 60, "push channels (amd64)")
        hub.drain(PERIOD)
        out["cpu_20_amd64"] = cpu_ms(lambda: host_cpu(native.pid))
        out["amd64_binary"] = str(ADAPTER)
        hub.close()
    finally:
        rig.down()
        (RUN / "bench.json").write_text(json.dumps(out, indent=2))
        print(json.dumps(out, indent=2))
    report(out)


def report(o):
    m2, m20 = o["memory_2"], o["memory_20"]
    vm_t, vm_s = o["cpu_20_vm"]
    x_t, x_s = o["cpu_20_amd64"]
    mib = lambda kb: f"{kb / 1024:.2f} MiB" if kb is not None else "n/a"  # noqa: E731
    rows = [
        ("boot to running (power on to connected, start-up browse over)",
         f"{o['boot_to_running_s']} s (kernel start to connected: {o['kernel_to_connected_s']} s)"),
        ("cmd.volume.set round trip, 20 commands",
         f"median {o['round_trip_ms']['median']} ms, p90 {o['round_trip_ms']['p90']} ms, "
         f"max {o['round_trip_ms']['max']} ms"),
    ]
    for label, m in (("2 speakers pushing", m2), ("20 speakers pushing", m20)):
        rows.append((f"{label}: VmRSS / RssAnon / PSS / MemoryCurrent / threads",
                     f"{mib(m['VmRSS'])} / {mib(m['RssAnon'])} / {mib(m['Pss'])} / "
                     f"{mib(m['MemoryCurrent'])} / {m['Threads']}"))
    rows += [
        ("CPU per 15 s period, 20 speakers, VM (ticks / schedstat)",
         f"{vm_t:.1f} ms / {vm_s:.1f} ms"),
        ("the same, amd64 build in the same lab", f"{x_t:.1f} ms / {x_s:.1f} ms"),
        ("ratio VM / amd64 (schedstat)", f"{vm_s / x_s:.1f}" if x_s else "n/a"),
        ("binary (stripped) / package", f"{o['binary_bytes']:,} B / {o['package_bytes']:,} B"),
    ]
    print("\n| measure | figure |\n|---|---|")
    for k, v in rows:
        print(f"| {k} | {v} |")


if __name__ == "__main__":
    main()
