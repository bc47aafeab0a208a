"""A sandbox demo of the adapter: a throw-away network lab to try it from a shell.

Builds vexo-adapter and speaker-sim, then starts the end-to-end lab (tests/e2e/lab.py): a "hub"
network namespace with a Mosquitto broker (password file) and the adapter, and a "lan" namespace
with two simulated speakers announced over mDNS. Prints what runs and commands to try, follows
the adapter's log, and removes every process and namespace on Ctrl-C, SIGTERM or SIGHUP.
Nothing is sent on the machine's own interfaces. Needs root.

usage: /usr/bin/python3 tools/sandbox.py [--no-build] [--keep-logs]
  --no-build   do not build when both binaries exist (also: VEXO_SANDBOX_NO_BUILD=1)
  --keep-logs  keep the lab's folder (logs, broker and work directory) after the end
Binaries come from $VEXO_BUILD (default build/), as for the end-to-end tests.
"""

import argparse
import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import lab as labmod  # noqa: E402

SPEAKERS = (("SIMKITCHEN01", "Kitchen"), ("SIMOFFICE002", "Office"))
# The start-up browse lasts 10 s; after it the adapter knows both speakers.
DISCOVERED = "No more entries."
READY_TIMEOUT = 40


def build():
    build_dir = labmod.BUILD
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "vexo-adapter", "speaker-sim",
                    "-j", str(os.cpu_count() or 2)], check=True)


def envelope(type_, serv, val_t, val):
    return json.dumps({"type": type_, "serv": serv, "val_t": val_t, "val": val, "tags": None,
                       "props": None, "ver": "1", "corid": "", "ctime": "2026-01-01T00:00:00Z",
                       "uid": "1"}, separators=(",", ":"))


def commands(lab, speakers):
    hub = f"ip netns exec {lab.hub}"
    auth = f"-h 127.0.0.1 -p {lab.broker_port} -u {labmod.BROKER_USER} -P {labmod.BROKER_PASSWORD}"
    first = speakers[0]
    dev = f"pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:{first.device_id}"
    volume = envelope("cmd.volume.set", "media_player", "int", 30)
    discovery = envelope("cmd.discovery.request", "system", "null", None)
    by_hand = json.dumps({"volume": 40}, separators=(",", ":"))
    return [
        ("Watch the bus (in a second terminal)",
         f"{hub} mosquitto_sub {auth} -t 'pt:j1/#' -v"),
        (f"Set the volume of {first.name} to 30 (answer: evt.volume.report)",
         f"{hub} mosquitto_pub {auth} -t {shlex.quote(dev)} -m {shlex.quote(volume)}"),
        ("Ask for the adapter's description (answer: evt.discovery.report)",
         f"{hub} mosquitto_pub {auth} -t 'pt:j1/mt:cmd/rt:discovery' -m {shlex.quote(discovery)}"),
        (f"Turn {first.name}'s volume to 40 on the speaker itself, as its buttons would (its "
         "push channel brings evt.volume.report at once)",
         f"ip netns exec {lab.lan} curl -s -X POST http://{first.ip}:8090/_sim/state "
         f"-d {shlex.quote(by_hand)}"),
        (f"Read {first.name}'s simulated state",
         f"ip netns exec {lab.lan} curl -s http://{first.ip}:8090/_sim/state"),
    ]


def follow(path, offset, done):
    """Copies the adapter's log from `offset` to standard output until `done` is set and the
    log has no more lines."""
    with open(path, "rb") as f:
        f.seek(offset)
        while True:
            line = f.readline()
            if line:
                sys.stdout.write("adapter | " + line.decode(errors="replace"))
                sys.stdout.flush()
                continue
            if done.is_set():
                return
            done.wait(0.2)


def stray_pids(lab):
    pids = set()
    for ns in (lab.hub, lab.lan):
        out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
        pids |= {int(p) for p in out.split()}
    return pids - {p.pid for p in lab.procs}


def main():
    parser = argparse.ArgumentParser(description="Start the adapter in a sandbox lab.")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--keep-logs", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("sandbox: needs root to create network namespaces")

    prebuilt = labmod.ADAPTER.exists() and labmod.SIM.exists()
    if not (prebuilt and (args.no_build or os.environ.get("VEXO_SANDBOX_NO_BUILD") == "1")):
        build()

    stop = threading.Event()

    def on_signal(signum, _frame):
        stop.set()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    tmp = Path(tempfile.mkdtemp(prefix="vexo-sandbox-"))
    lab = labmod.Lab(tmp)
    status = 0
    follower = None
    adapter = None
    done = threading.Event()
    try:
        lab.up()
        lab.start_broker()
        speakers = [lab.start_speaker(d, n) for d, n in SPEAKERS]
        speakers[0].set_state(standby=False, play_status="PLAY_STATE", volume=20)
        lab.announce(speakers)
        wd = lab.workdir(log_level="info")
        adapter = lab.start_adapter(wd)

        print(f"Sandbox folder: {tmp}")
        print(f"Namespaces: {lab.hub} (broker 127.0.0.1:{lab.broker_port}, adapter), "
              f"{lab.lan} (speakers)")
        print(f"Broker user {labmod.BROKER_USER}, password {labmod.BROKER_PASSWORD}")
        for s in speakers:
            print(f"Speaker {s.name}: device id {s.device_id}, http://{s.ip}:8090")
        print(f"Adapter: pid {adapter.pid}, work directory {wd}")
        print("Waiting for the adapter's start-up discovery...", flush=True)

        deadline = time.monotonic() + READY_TIMEOUT
        while DISCOVERED not in lab.adapter_log():
            if stop.is_set():
                return 130
            if adapter.poll() is not None:
                print(lab.adapter_log(), end="")
                print(f"sandbox: the adapter ended with status {adapter.returncode}")
                return 1
            if time.monotonic() > deadline:
                print(lab.adapter_log(), end="")
                print("sandbox: the adapter did not finish its discovery in time")
                return 1
            stop.wait(0.1)

        log = (tmp / "adapter.log").read_bytes()
        for line in log.decode(errors="replace").splitlines():
            print("adapter | " + line)
        print("\nTry (as root):")
        for what, cmd in commands(lab, speakers):
            print(f"  # {what}\n  {cmd}")
        print("\nSandbox ready. Following the adapter's log; Ctrl-C stops everything.\n",
              flush=True)

        follower = threading.Thread(target=follow, args=(tmp / "adapter.log", len(log), done),
                                    daemon=True)
        follower.start()
        while not stop.is_set():
            if adapter.poll() is not None:
                done.set()
                follower.join(2)
                print(f"sandbox: the adapter ended with status {adapter.returncode}")
                status = 1
                break
            stop.wait(0.5)
        return status
    finally:
        # A second Ctrl-C must not cut the tear-down short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        print("\nStopping: adapter, speakers, announcer, broker, namespaces...", flush=True)
        # The adapter goes first, so its last log lines still show.
        if adapter is not None and adapter.poll() is None:
            adapter.terminate()
            try:
                adapter.wait(5)
            except subprocess.TimeoutExpired:
                adapter.kill()
        done.set()
        if follower is not None:
            follower.join(2)
        # Commands typed into the sandbox (a mosquitto_sub left open in another terminal) would
        # keep its namespaces alive after their names are gone.
        strays = stray_pids(lab)
        if strays:
            print(f"Ending {len(strays)} other process(es) inside the sandbox: "
                  f"{' '.join(map(str, sorted(strays)))}", flush=True)
            for pid in strays:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)
        lab.down()
        if args.keep_logs:
            print(f"Logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
        print("Sandbox stopped.", flush=True)


if __name__ == "__main__":
    sys.exit(main())
