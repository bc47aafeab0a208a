"""The hub rig: the armhf VM made by scripts/hub-vm, its network card on a bridge in the lab of
tests/e2e/lab.py, beside the broker (unless it runs inside the VM), simulated speakers and the mDNS
announcer.

The lab's "hub" namespace holds the bridge (the lab's hub address), the VM's tap and the broker;
the "lan" namespace holds the speakers, reached through the lab's veth pair, now a port of the
bridge. Nothing is on this machine's own interfaces.

A rig that is left running (up, --keep) writes state.json in the run folder; `down` then stops it
from there: the VM by its process id, then every process inside the rig's two namespaces, which
this rig made and nothing else uses, then the namespaces themselves.

usage: rig.py up | boot | down      (scripts/hub-vm up / boot / down)
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE))

from console import Console  # noqa: E402
from lab import Lab, sh, wait_for  # noqa: E402

RUN = Path(os.environ.get("VEXO_HUB_RUN", "/var/cache/vexo-hub-vm/run"))
NET = os.environ.get("VEXO_HUB_NET", "10.213.250")
VM_IP = os.environ.get("VEXO_HUB_VM_IP", f"{NET}.5")
BROKER_IN_VM = os.environ.get("VEXO_HUB_BROKER_IN_VM") == "1"
KEEP = os.environ.get("VEXO_HUB_KEEP") == "1"
STATE = RUN / "state.json"

# Under pure emulation (no KVM) on a shared machine a boot takes a minute or two; this only
# bounds a boot that hangs.
BOOT_TIMEOUT = 600
SPEAKERS = (("SIMKITCHEN01", "Kitchen"), ("SIMOFFICE002", "Office"))
BRIDGE = "vxbr0"
TAP = "vxtap0"


class Rig:
    def __init__(self, run=RUN, broker_in_vm=BROKER_IN_VM):
        self.run = Path(run)
        (self.run / "lab").mkdir(parents=True, exist_ok=True)
        self.lab = Lab(self.run / "lab")
        # Fixed addresses: the VM's is in its image (scripts/hub-vm), and the namespaces are
        # private, so they meet no other lab.
        prefix, _, net = NET.rpartition(".")
        assert prefix == "10.213", NET  # lab.py's range
        self.lab.net = int(net)
        self.lab.hub_ip = f"{NET}.1"
        self.lab.lan_ip = f"{NET}.2"
        self.broker_in_vm = broker_in_vm
        self.vm_ip = VM_IP
        self.console = None
        self.qemu = None
        self.speakers = []
        self.announcers = {}

    # -- lab --------------------------------------------------------------------------------
    def up(self, speakers=SPEAKERS):
        self.lab.up()
        # Written at once, so that scripts/hub-vm can remove the lab even if this process is
        # killed before its own teardown.
        self._write_state()
        self._bridge()
        if self.broker_in_vm:
            self.lab.broker_port = 1883
        else:
            self.start_broker()
        for device_id, name in speakers:
            self.add_speaker(device_id, name)
        self.boot()
        return self

    def add_speaker(self, device_id, name):
        """A simulated speaker on a new address of the lan, playing, announced by an announcer
        of its own (so that one can move without the others going silent)."""
        s = self.lab.start_speaker(device_id, name)
        s.set_state(standby=False, play_status="PLAY_STATE", volume=30)
        self.speakers.append(s)
        self.announcers[device_id] = self.lab.announce([s])
        return s

    def move_speaker(self, speaker):
        """The speaker comes back at a new address and announces itself there."""
        moved, announcer = self.lab.move_speaker(speaker, self.announcers[speaker.device_id])
        self.announcers[speaker.device_id] = announcer
        self.speakers[self.speakers.index(speaker)] = moved
        return moved

    def _bridge(self):
        ex = ["ip", "netns", "exec", self.lab.hub]
        hub_if, hub_ip = self.lab.hub_if, self.lab.hub_ip
        sh(*ex, "ip", "link", "add", BRIDGE, "type", "bridge")
        sh(*ex, "ip", "addr", "del", f"{hub_ip}/24", "dev", hub_if)
        sh(*ex, "ip", "link", "set", hub_if, "master", BRIDGE)
        sh(*ex, "ip", "addr", "add", f"{hub_ip}/24", "dev", BRIDGE)
        sh(*ex, "ip", "link", "set", BRIDGE, "up")
        sh(*ex, "ip", "route", "replace", "224.0.0.0/4", "dev", BRIDGE)
        sh(*ex, "ip", "tuntap", "add", "dev", TAP, "mode", "tap")
        sh(*ex, "ip", "link", "set", TAP, "master", BRIDGE)
        sh(*ex, "ip", "link", "set", TAP, "up")

    def start_broker(self):
        # On every address of the hub namespace: the VM reaches it over the bridge. Sessions are
        # kept across a restart, as by the hub's broker (and Debian's, in the VM).
        return self.lab.start_broker(address="0.0.0.0", persist=True)

    def stop_broker(self):
        if self.broker_in_vm:
            self.sh("systemctl stop mosquitto")
        else:
            self.lab.stop_broker()

    def restart_broker(self):
        if self.broker_in_vm:
            self.sh("systemctl start mosquitto")
        else:
            self.start_broker()

    def hub_client(self, client_id=None, clean_session=True):
        return self.lab.hub_client(self.vm_ip if self.broker_in_vm else "127.0.0.1", client_id,
                                   clean_session)

    # -- the VM -----------------------------------------------------------------------------
    def qemu_args(self):
        r = self.run
        return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-smp", "2",
                "-nodefaults", "-no-user-config", "-display", "none",
                "-kernel", r / "vmlinuz", "-initrd", r / "initrd.img",
                "-append", "root=/dev/vda rw console=ttyAMA0 loglevel=4",
                "-drive", f"if=none,id=disk,file={r / 'disk.img'},format=raw",
                "-device", "virtio-blk-device,drive=disk",
                "-netdev", f"tap,id=net,ifname={TAP},script=no,downscript=no",
                "-device", "virtio-net-device,netdev=net,mac=52:54:00:0d:fa:05",
                "-chardev", f"socket,id=con,path={r / 'console.sock'},server=on,wait=off,"
                            f"logfile={r / 'console.log'},logappend=on",
                "-serial", "chardev:con"]

    def boot(self):
        """Powers the VM on and logs in on its console; returns the seconds to the shell."""
        (self.run / "console.sock").unlink(missing_ok=True)
        self.booted_at = time.monotonic()
        self.qemu = self.lab.spawn(self.lab.hub, self.qemu_args(), "qemu.log")
        self.console = Console(self.run / "console.sock")
        self.console.login(BOOT_TIMEOUT)
        return time.monotonic() - self.booted_at

    def power_cut(self):
        """The hub loses power: QEMU ends at once, nothing in the VM is told."""
        if self.console:
            self.console.close()
            self.console = None
        self.qemu.kill()
        self.qemu.wait(10)

    def sh(self, command, timeout=60.0):
        return self.console.check(command, timeout)

    # The serial console of an emulated board carries a few kB a second: journals are searched
    # inside the VM and only what matched comes back.
    def journal(self, unit="vexo-adapter", boot="0", lines=200):
        return self.console.check(f"journalctl -q -b {boot} -u {unit} --no-pager -o cat "
                                  f"-n {lines}", 60)

    def journal_grep(self, texts, unit="vexo-adapter", boot="0"):
        """The lines of the unit's journal (-k: the kernel's) holding any of `texts`."""
        source = "-k" if unit == "-k" else f"-u {unit}"
        patterns = " ".join(f"-e {shlex.quote(t)}" for t in texts)
        return self.console.check(f"journalctl -q -b {boot} {source} --no-pager -o cat | "
                                  f"grep -F {patterns} || true", 60)

    def journal_count(self, text, unit="vexo-adapter"):
        return len(self.journal_grep([text], unit).splitlines())

    def wait_journal(self, text, timeout, unit="vexo-adapter", count=1):
        """Waits until the unit's journal of this boot holds `text` `count` times."""
        deadline = time.monotonic() + timeout
        while True:
            if self.journal_count(text, unit) >= count:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not in the journal within {timeout}s:\n"
                                     f"{self.journal(unit, lines=60)}")
            time.sleep(1)

    def wait_running(self, timeout=BOOT_TIMEOUT):
        """Waits until the adapter of this boot is connected to the broker and its start-up
        browse is over; returns the seconds since the VM was powered on."""
        self.wait_journal("Connection established with MQTT broker", timeout)
        self.wait_journal("No more entries.", 60)
        return time.monotonic() - self.booted_at

    def adapter_pid(self):
        pid = int(self.sh("systemctl show -p MainPID --value vexo-adapter").strip())
        assert pid > 0, "vexo-adapter is not running"
        return pid

    def dump(self):
        """What a failed check needs: the adapter's journal, the console and the lab's logs."""
        try:
            if self.console:
                print("--- journal (vexo-adapter, this boot)\n" + self.journal())
        except Exception as e:  # the console may be what failed
            print(f"--- no journal: {e}")
        log = self.run / "console.log"
        if log.exists():
            print("--- console.log\n" + log.read_text(errors="replace")[-3000:])
        for p in self.lab.procs:
            print(f"--- {p.log_path.name}\n{p.log_path.read_text(errors='replace')[-2000:]}")

    # -- teardown ---------------------------------------------------------------------------
    def down(self):
        if self.console:
            self.console.close()
        self.lab.down()
        STATE.unlink(missing_ok=True)

    def _write_state(self):
        STATE.write_text(json.dumps({
            "qemu_pid": self.qemu.pid if self.qemu else None,
            "qemu_args": [str(a) for a in self.qemu_args()],
            "namespaces": [self.lab.hub, self.lab.lan], "hub": self.lab.hub,
            "vm_ip": self.vm_ip, "broker_in_vm": self.broker_in_vm,
        }, indent=2))

    def detach(self):
        """Leaves everything running for scripts/hub-vm shell / boot / down."""
        if self.console:
            _hand_over(self.console)
        self._write_state()
        print(f"VM up: scripts/hub-vm shell (console), scripts/hub-vm boot (power cycle), "
              f"scripts/hub-vm down. Lab namespaces {self.lab.hub} (broker, bridge) and "
              f"{self.lab.lan} (speakers); logs in {self.run}.")


def _hand_over(console):
    """Leaves a login shell as a person expects it (echo, a prompt) for scripts/hub-vm shell."""
    console.send("stty sane; unset PS1 PS2 PAGER SYSTEMD_PAGER SYSTEMD_COLORS COLUMNS; "
                 "export TERM=vt220; exec bash --login\n")
    console.close()


def _is_qemu(pid):
    try:
        return b"qemu-system-arm" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def _stop_qemu(state):
    pid = state["qemu_pid"]
    if pid and _is_qemu(pid):
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not _is_qemu(pid), 10, "QEMU to end")


def down_from_state():
    state = json.loads(STATE.read_text())
    _stop_qemu(state)
    for sig, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        pids = []
        for ns in state["namespaces"]:
            out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            pids += [int(p) for p in out.stdout.split()]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if Path(f"/proc/{p}").exists()]
            time.sleep(0.1)
    for ns in state["namespaces"]:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    STATE.unlink()
    print("VM and lab removed")


def boot_from_state():
    state = json.loads(STATE.read_text())
    _stop_qemu(state)
    (RUN / "console.sock").unlink(missing_ok=True)
    t0 = time.monotonic()
    with open(RUN / "lab" / "qemu.log", "ab") as log:
        qemu = subprocess.Popen(["ip", "netns", "exec", state["hub"]] + state["qemu_args"],
                                stdout=log, stderr=log, start_new_session=True)
    state["qemu_pid"] = qemu.pid
    STATE.write_text(json.dumps(state, indent=2))
    console = Console(RUN / "console.sock")
    console.login(BOOT_TIMEOUT)
    _hand_over(console)
    print(f"booted again: a shell on the console after {time.monotonic() - t0:.0f} s")


def main():
    cmd = sys.argv[1] if len(sys.argv) == 2 else ""
    if cmd == "up":
        rig = Rig()
        try:
            rig.up()
            rig.sh("systemctl is-active vexo-adapter || true")
        except BaseException:
            rig.down()
            raise
        rig.detach()
    elif cmd == "down":
        down_from_state()
    elif cmd == "boot":
        boot_from_state()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
