"""Resident memory of the adapter after start-up with two simulated speakers, in the e2e lab.

usage: /usr/bin/python3 bench/rss_lab.py [--qemu] [ADAPTER]
  ADAPTER  the adapter to run (default build/vexo-adapter, with --qemu build-armhf/vexo-adapter)
  --qemu   run it through qemu-arm (an armhf build); the figure then includes qemu's own memory.
           bench/qemu_mcast_shim.c is preloaded: qemu-user 7.2 lacks some multicast options
Prints VmRSS and VmHWM of the adapter's process once its start-up discovery is over and both
speakers have been read. Needs root (network namespaces) and the native speaker-sim build.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import lab as labmod  # noqa: E402


def status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def start_two_speaker_adapter(lab, cmd):
    """Brings `lab` up with a broker, two announced speakers and the adapter (`cmd`: its command
    line); returns the adapter's process and the speakers, 2 s after its first poll read both."""
    lab.up()
    lab.start_broker()
    speakers = [lab.start_speaker("RSS000000001", "Kitchen"),
                lab.start_speaker("RSS000000002", "Office")]
    lab.announce(speakers)
    wd = lab.workdir(log_level="info")
    proc = lab.spawn(lab.hub, cmd + ["-c", wd], "adapter.log")
    deadline = time.monotonic() + 120
    # The first poll follows the start-up browse: five reports per speaker.
    while lab.adapter_log().count("New mute.report sent to quon") < 2:
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("adapter did not come up:\n" + lab.adapter_log()[-3000:])
        time.sleep(0.2)
    time.sleep(2)
    return proc, speakers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qemu", action="store_true")
    parser.add_argument("adapter", nargs="?")
    args = parser.parse_args()
    default = ROOT / ("build-armhf" if args.qemu else "build") / "vexo-adapter"
    adapter = Path(args.adapter or default).resolve()
    cmd = []
    if args.qemu:
        # qemu-user 7.2 cannot set the multicast interface of a socket; see the shim.
        shim = Path(tempfile.mkdtemp(prefix="vexo-shim-")) / "qemu_mcast_shim.so"
        subprocess.run(["arm-linux-gnueabihf-gcc", "-shared", "-fPIC", "-O2", "-o", shim,
                        ROOT / "bench" / "qemu_mcast_shim.c", "-ldl"], check=True)
        cmd = ["qemu-arm", "-E", f"LD_PRELOAD={shim}"]

    with tempfile.TemporaryDirectory(prefix="vexo-rss-") as tmp:
        lab = labmod.Lab(Path(tmp))
        try:
            proc, _ = start_two_speaker_adapter(lab, cmd + [adapter])
            st = status(proc.pid)
            print(f"{adapter} {'(qemu-arm) ' if args.qemu else ''}"
                  f"VmRSS {st['VmRSS']}, VmHWM {st['VmHWM']}, threads {st['Threads']}")
        finally:
            lab.down()


if __name__ == "__main__":
    main()
