"""scripts/run without arguments: the sandbox demo comes up, its printed commands work, and a
Ctrl-C or SIGTERM leaves no namespace, process or folder behind."""

import json
import os
import queue
import re
import signal
import subprocess
import threading
import time

import pytest

from lab import ADAPTER, ROOT, SIM, wait_for

READY = 90  # building is skipped; the start-up browse takes 10 s of this


class Sandbox:
    def __init__(self):
        env = dict(os.environ, VEXO_SANDBOX_NO_BUILD="1")
        # Its own session, as a terminal's foreground job: Ctrl-C reaches the whole group.
        self.proc = subprocess.Popen([str(ROOT / "scripts" / "run")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if text in line:
                return
        raise AssertionError(f"{text!r} not printed within {timeout}s:\n" + self.text()[-6000:])

    def text(self):
        return "\n".join(self.output)

    def value(self, label):
        m = re.search(rf"^{label}: (\S+)", self.text(), re.M)
        assert m, f"no {label!r} line in:\n{self.text()}"
        return m.group(1)

    def command(self, needle):
        cmds = [line.strip() for line in self.output if line.startswith("  ip netns exec ")]
        found = [c for c in cmds if needle in c]
        assert len(found) == 1, f"one printed command with {needle!r} expected: {cmds}"
        return found[0]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def ns_pids(ns):
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
    return {int(p) for p in out.split()}


def processes_naming(text):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


@pytest.fixture
def sandbox():
    if os.geteuid() != 0:
        pytest.fail("the sandbox needs root to create network namespaces")
    if not ADAPTER.exists() or not SIM.exists():
        pytest.fail(f"build first: {ADAPTER} and {SIM} are needed")
    sb = Sandbox()
    yield sb
    if sb.proc.poll() is None:
        # A failed test must not leave the lab behind either.
        os.killpg(sb.proc.pid, signal.SIGTERM)
        try:
            sb.proc.wait(20)
        except subprocess.TimeoutExpired:
            pass
    sb.stop()


def started(sb):
    """Waits for "ready" and returns the sandbox's namespaces, folder and the pids inside."""
    sb.wait_for("Sandbox ready.", READY)
    hub, lan = re.search(r"^Namespaces: (vx-hub-\d+) .*, (vx-lan-\d+) ", sb.text(), re.M).groups()
    folder = sb.value("Sandbox folder")
    assert {hub, lan} <= namespaces()
    pids = ns_pids(hub) | ns_pids(lan)
    assert len(pids) == 5, pids  # broker, two speakers, announcer, adapter
    return hub, lan, folder, pids


def assert_nothing_left(sb, hub, lan, folder, pids):
    assert sb.proc.wait(20) == 0, sb.text()[-4000:]
    assert "Sandbox stopped." in sb.text()
    assert not ({hub, lan} & namespaces())
    assert [p for p in pids if os.path.exists(f"/proc/{p}")] == []
    assert processes_naming(folder) == []
    assert not os.path.exists(folder)


def test_printed_volume_command_reaches_the_speaker_and_ctrl_c_cleans_up(sandbox):
    hub, lan, folder, pids = started(sandbox)

    sub = subprocess.Popen(sandbox.command("mosquitto_sub"), shell=True, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, start_new_session=True)
    seen = queue.Queue()
    threading.Thread(target=lambda: [seen.put(line.decode()) for line in sub.stdout],
                     daemon=True).start()
    try:
        volume_cmd = sandbox.command("cmd.volume.set")
        device = re.search(r"/ad:(\w+) ", volume_cmd).group(1)
        evt_topic = f"pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:{device}"
        report = None
        deadline = time.monotonic() + 30
        # mosquitto_sub cannot say when it has subscribed: the command is sent again until its
        # report shows up (setting the same volume twice changes nothing).
        while report is None and time.monotonic() < deadline:
            subprocess.run(volume_cmd, shell=True, check=True, timeout=10)
            resend = time.monotonic() + 3
            while report is None and time.monotonic() < resend:
                try:
                    line = seen.get(timeout=max(0.01, resend - time.monotonic()))
                except queue.Empty:
                    break
                topic, _, payload = line.strip().partition(" ")
                env = json.loads(payload) if payload.startswith("{") else {}
                if (topic == evt_topic and env.get("type") == "evt.volume.report"
                        and env.get("corid") == "1"):
                    report = env
        assert report is not None, sandbox.text()[-4000:]
        assert report["val"] == 30 and report["val_t"] == "int"

        # Turned on the speaker itself: its push channel brings the report at once, where the
        # next poll could take 15 s. (The speaker also pushed the 30 set above, which is
        # reported unasked too, as the next poll would have.)
        t0 = time.monotonic()
        subprocess.run(sandbox.command("_sim/state -d"), shell=True, check=True,
                       capture_output=True, timeout=10)
        pushed = None
        while pushed is None and time.monotonic() < t0 + 3:
            try:
                line = seen.get(timeout=max(0.01, t0 + 3 - time.monotonic()))
            except queue.Empty:
                break
            topic, _, payload = line.strip().partition(" ")
            env = json.loads(payload) if payload.startswith("{") else {}
            if (topic == evt_topic and env.get("type") == "evt.volume.report"
                    and not env.get("corid") and env.get("val") == 40):
                pushed = env
        assert pushed is not None, sandbox.text()[-4000:]
    finally:
        os.killpg(sub.pid, signal.SIGTERM)
        sub.wait(5)

    state = json.loads(subprocess.run(sandbox.command("curl -s http"), shell=True, check=True,
                                      capture_output=True, timeout=10).stdout)
    assert state["device_id"] == device and state["volume"] == 40
    assert any(r["method"] == "POST" and r["path"] == "/volume" for r in state["requests"])

    # Ctrl-C in a terminal signals the whole foreground group, the lab's processes included.
    os.killpg(sandbox.proc.pid, signal.SIGINT)
    assert_nothing_left(sandbox, hub, lan, folder, pids)


def test_sigterm_to_the_sandbox_alone_removes_the_lab_and_what_was_started_inside(sandbox):
    hub, lan, folder, pids = started(sandbox)
    # Something typed into the sandbox and left running, like a mosquitto_sub.
    stray = subprocess.Popen(["ip", "netns", "exec", hub, "sleep", "300"])
    try:
        # Only a process already inside the namespace can be found there.
        wait_for(lambda: str(stray.pid) in subprocess.run(
            ["ip", "netns", "pids", hub], capture_output=True, text=True).stdout.split(),
            10, "the stray process inside the hub namespace")
        sandbox.proc.send_signal(signal.SIGTERM)
        assert_nothing_left(sandbox, hub, lan, folder, pids)
        assert stray.wait(10) == -signal.SIGTERM
    finally:
        if stray.poll() is None:
            stray.kill()
            stray.wait()
