"""A network that confuses, lies or floods: speakers answering at each other's addresses, a
speaker that floods its push channel with pings or pushes a frame of a thousand empty updates,
an mDNS flood, and a hub whose network is not there yet or is made anew under the announcement
listener. Every test runs the real adapter in its own lab (the `lab` fixture of conftest.py) and
plays the hub through the broker."""

import os
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from helpers import (ADAPTER_CMD, dev_cmd, dev_evt, of_type, saved_players, stop_cleanly,
                     wait_log)
from lab import PYTHON, SIM, Speaker, wait_for

STARTUP = 10  # the start-up browse
POLL = 15  # the adapter reads every speaker this often
FLOOD = Path(__file__).with_name("flood.py")
NO_MULTICAST = "no interface is up and supports multicast"
MIB = 1024 * 1024


def wait_log_count(lab, text, n, timeout):
    """Waits until `text` is in the adapter's log `n` times (a line said at start-up already is
    there once before it is said again)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if lab.adapter_log().count(text) >= n:
            return
        time.sleep(0.1)
    log = lab.adapter_log()
    raise AssertionError(f"log line {text!r} seen {log.count(text)} times, not {n}, within "
                         f"{timeout}s:\n{log[-4000:]}")


def saved_address(workdir, device_id):
    root = ET.parse(workdir / "data" / "state.xml").getroot()
    for info in root.findall("info"):
        if info.get("deviceID") == device_id:
            return info.find("networkInfo").findtext("ipAddress")
    return None


def state_with(speaker):
    """A state file that lists `speaker`, as an earlier run left it."""
    return (f'<States><info deviceID="{speaker.device_id}"><name>{speaker.name}</name>'
            f'<networkInfo type="SCM"><ipAddress>{speaker.ip}</ipAddress></networkInfo>'
            f'</info></States>')


def start_adapter(lab, speakers):
    lab.start_broker()
    hub = lab.hub_client()
    announcer = lab.announce(speakers)
    wd = lab.workdir()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    return hub, wd, announcer


def push_open(lab, speaker, timeout=10):
    wait_log(lab, f"Push channel of {speaker.device_id} open", timeout)


def speaker_at(lab, ip, device_id, name, volume):
    """A simulated speaker on an address the lan has already (start_speaker makes a new one)."""
    args = [SIM, "--address", ip, "--port", "8090", "--device-id", device_id, "--name", name,
            "--volume", volume]
    p = lab.spawn(lab.lan, args, f"speaker-{device_id}-{ip}-{len(lab.procs)}.log",
                  stdout=subprocess.PIPE)
    line = p.stdout.readline().decode()
    if "listening" not in line:
        raise RuntimeError(f"speaker-sim did not start: {line!r}")
    return Speaker(lab, ip, device_id, name, p)


def move_and_announce(lab, speaker, announcer=None):
    """The speaker comes back at a new address and announces itself there."""
    for p in (speaker.proc, announcer):
        if p is not None:
            p.kill()
            p.wait(5)
    lab.remove_address(speaker.ip)
    moved = lab.start_speaker(speaker.device_id, speaker.name)
    lab.announce([moved])
    return moved


def power_cut(*procs):
    """Everything goes at once, without a word (no mDNS goodbye, no closing handshake)."""
    for p in procs:
        p.kill()
        p.wait(5)


def volume_reports(messages, device_id):
    return [env["val"] for topic, env in messages
            if env and topic == dev_evt(device_id) and env.get("type") == "evt.volume.report"]


def requests(speaker, method, path):
    return [r["body"] for r in speaker.state()["requests"]
            if r["method"] == method and r["path"] == path]


def volume_posts(speaker):
    return requests(speaker, "POST", "/volume")


def adapter_memory(lab):
    """The adapter's VmRSS and VmHWM in bytes. `ip netns exec` execs the adapter in its own
    process, so the pid is the adapter's once the process says it is."""
    pid = lab.adapter.pid
    wait_for(lambda: Path(f"/proc/{pid}/comm").read_text().strip() == "vexo-adapter", 10,
             "the adapter in place of ip netns exec")
    status = dict(line.split(":", 1) for line in
                  Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    return {key: int(status[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM")}


def adapter_cpu_seconds(lab):
    fields = Path(f"/proc/{lab.adapter.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def set_volume(hub, speaker, volume, within, what=None):
    """A volume command, answered by the speaker's report (corid: the command's uid) within
    `within` seconds; returns the report's value."""
    uid = hub.send(dev_cmd(speaker.device_id), "cmd.volume.set", "media_player", "int", volume)
    _, env = hub.expect(of_type("evt.volume.report", dev_evt(speaker.device_id), uid), within,
                        what or f"{speaker.name}'s report of volume {volume}")
    return env["val"]


# -- speakers at each other's addresses -------------------------------------------------------

@pytest.mark.parametrize("announced", [False, True], ids=["quiet", "announced"])
def test_speakers_that_swap_addresses_get_their_own_commands_and_report_their_own_values(
        lab, announced):
    kitchen = lab.start_speaker("KITCHEN00001", "Kitchen", volume=11)
    office = lab.start_speaker("OFFICE000002", "Office", volume=77)
    hub, wd, announcer = start_adapter(lab, [kitchen, office])
    hub.drain(2)

    # A power cut, and a DHCP server that hands the addresses out the other way round. The
    # commands sent as they come back must each reach its own speaker; quietly (answering a
    # browse, announcing nothing) or announcing themselves.
    power_cut(kitchen.proc, office.proc, announcer)
    time.sleep(2)
    kitchen_ip, office_ip = office.ip, kitchen.ip
    kitchen = speaker_at(lab, kitchen_ip, "KITCHEN00001", "Kitchen", 11)
    office = speaker_at(lab, office_ip, "OFFICE000002", "Office", 77)
    swapped = time.monotonic()
    to_kitchen = hub.send(dev_cmd("KITCHEN00001"), "cmd.volume.set", "media_player", "int", 21)
    to_office = hub.send(dev_cmd("OFFICE000002"), "cmd.volume.set", "media_player", "int", 82)
    lab.announce([kitchen, office], quiet=not announced)
    replies = {}
    seen = []

    def both_replied(topic, env):
        seen.append((topic, env))
        for device_id, uid in (("KITCHEN00001", to_kitchen), ("OFFICE000002", to_office)):
            if of_type("evt.volume.report", dev_evt(device_id), uid)(topic, env):
                replies[device_id] = env["val"]
        return len(replies) == 2

    hub.expect(both_replied, 30, "both replies")
    took = time.monotonic() - swapped
    print(f"both commands answered {took:.1f} s after the swap")
    assert replies == {"KITCHEN00001": 21, "OFFICE000002": 82}
    assert took < (10 if announced else 30)
    assert volume_posts(kitchen) == ["<volume>21</volume>"]
    assert volume_posts(office) == ["<volume>82</volume>"]
    assert kitchen.state()["volume"] == 21 and office.state()["volume"] == 82

    # A polling pass later still: no report for one speaker carries the other's values.
    seen += hub.drain(17)
    assert not set(volume_reports(seen, "KITCHEN00001")) & {77, 82}, seen
    assert not set(volume_reports(seen, "OFFICE000002")) & {11, 21}, seen
    wait_for(lambda: saved_address(wd, "KITCHEN00001") == kitchen.ip, 5, "Kitchen's new address")
    assert saved_address(wd, "OFFICE000002") == office.ip
    log = lab.adapter_log()
    assert f"speaker KITCHEN00001 moved from {office_ip} to {kitchen_ip}" in log
    assert f"speaker OFFICE000002 moved from {kitchen_ip} to {office_ip}" in log
    hub.close()


class CommandStream:
    """Volume commands to each of `targets` ((device id, values to cycle through)) `rate` times
    a second from a thread of its own, until stopped; `sent` holds (device id, when, uid,
    value) in the order sent."""

    def __init__(self, hub, targets, rate):
        self.hub, self.targets, self.rate = hub, targets, rate
        self.sent = []
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        start = time.monotonic()
        i = 0
        # Paced by the clock: the commands come at a steady rate, whatever the adapter does.
        while not self._done.wait(max(0.0, start + i / self.rate - time.monotonic())):
            for device_id, values in self.targets:
                value = values[i % len(values)]
                at = time.monotonic()
                uid = self.hub.send(dev_cmd(device_id), "cmd.volume.set", "media_player", "int",
                                    value)
                with self._lock:
                    self.sent.append((device_id, at, uid, value))
            i += 1

    def count(self):
        with self._lock:
            return len(self.sent)

    def stop(self):
        self._done.set()
        self._thread.join()
        return list(self.sent)


@pytest.mark.parametrize("announced", [False, True], ids=["quiet", "announced"])
def test_running_speakers_that_swap_addresses_get_every_command_of_their_own_after_the_bound(
        lab, announced):
    # Values of their own: whatever reaches or is reported for the wrong speaker shows.
    kitchen = lab.start_speaker("KITCHEN00001", "Kitchen", volume=5)
    office = lab.start_speaker("OFFICE000002", "Office", volume=97)
    kitchen_sends, office_sends = list(range(10, 46)), list(range(55, 91))
    kitchen_values = {5, 6} | set(kitchen_sends)
    office_values = {96, 97} | set(office_sends)
    hub, wd, announcer = start_adapter(lab, [kitchen, office])
    push_open(lab, kitchen)
    push_open(lab, office)
    set_volume(hub, kitchen, 6, 5)
    set_volume(hub, office, 96, 5)
    kitchen.clear_requests()
    office.clear_requests()

    # Commands flow to both, two a second each, before, while and well after their DHCP leases
    # cross: each keeps its state and serves at the other's address. The bound: with
    # announcements much sooner than with a browse alone.
    bound = 10 if announced else 30
    stream = CommandStream(hub, [(kitchen.device_id, kitchen_sends),
                                 (office.device_id, office_sends)], 2)
    wait_for(lambda: stream.count() >= 8, 5, "commands before the swap")
    kitchen_ip, office_ip = kitchen.ip, office.ip
    swapped = time.monotonic()
    lab.swap_addresses(kitchen, office, announcer=announcer, quiet=not announced)
    seen = hub.drain(swapped + bound + 10 - time.monotonic())
    sent = stream.stop()
    late = [(device_id, uid, value) for device_id, at, uid, value in sent
            if at >= swapped + bound]
    answered = {}

    def note(topic, env):
        if env and env.get("type") == "evt.volume.report":
            answered[env.get("corid")] = (topic, env["val"])
        return all(uid in answered for _, uid, _ in late)

    def every_late_one_answered(topic, env):
        seen.append((topic, env))
        return note(topic, env)

    if not any([note(topic, env) for topic, env in seen]):
        hub.expect(every_late_one_answered, 10, "a report for every command sent after the bound")
    for device_id, uid, value in late:
        assert answered[uid] == (dev_evt(device_id), value), (device_id, value)

    # A polling pass later still: each speaker was told its own values only, every one sent
    # after the bound in order, and what was reported of it are its own values only.
    seen += hub.drain(POLL + 2)
    posts = {s.device_id: [int(b[len("<volume>"):-len("</volume>")]) for b in volume_posts(s)]
             for s in (kitchen, office)}
    print(f"{len(posts[kitchen.device_id])} and {len(posts[office.device_id])} of "
          f"{len(sent) // 2} commands each reached Kitchen and Office")
    assert set(posts[kitchen.device_id]) <= kitchen_values, posts
    assert set(posts[office.device_id]) <= office_values, posts
    for speaker in (kitchen, office):
        told = [value for device_id, _, value in late if device_id == speaker.device_id]
        assert posts[speaker.device_id][-len(told):] == told, (speaker.name, told, posts)
        assert speaker.state()["volume"] == told[-1]
    assert not set(volume_reports(seen, kitchen.device_id)) & office_values, seen
    assert not set(volume_reports(seen, office.device_id)) & kitchen_values, seen
    wait_for(lambda: saved_address(wd, kitchen.device_id) == office_ip, 5, "Kitchen's new address")
    assert saved_address(wd, office.device_id) == kitchen_ip
    log = lab.adapter_log()
    assert f"speaker KITCHEN00001 moved from {kitchen_ip} to {office_ip}" in log
    assert f"speaker OFFICE000002 moved from {office_ip} to {kitchen_ip}" in log
    hub.close()


# -- a speaker that floods its push channel ---------------------------------------------------

def test_a_ping_flood_closes_that_channel_and_holds_up_neither_memory_nor_the_other_speaker(lab):
    kitchen = lab.start_speaker("KITCHEN00001", "Kitchen")
    office = lab.start_speaker("OFFICE000002", "Office")
    hub, _, _ = start_adapter(lab, [kitchen, office])
    push_open(lab, kitchen)
    push_open(lab, office)
    # Idle: both channels open, and a command to each done once.
    set_volume(hub, kitchen, 21, 5)
    set_volume(hub, office, 41, 5)
    hub.drain(1)
    idle = adapter_memory(lab)
    print(f"idle: VmRSS {idle['VmRSS'] / MIB:.1f} MiB, VmHWM {idle['VmHWM'] / MIB:.1f} MiB")

    # Pings as fast as the connection takes them, and nothing read: the adapter's pongs pile up
    # on a speaker that takes none of them.
    kitchen.hostile("ping_flood", payload_bytes=125)
    started = time.monotonic()
    cpu = adapter_cpu_seconds(lab)
    highest = dict(idle)
    commands = 0
    while time.monotonic() - started < 30:
        # The other speaker is served as ever: each command answered within a second.
        volume = 42 + commands % 2
        assert set_volume(hub, office, volume, 1.0, f"Office's report {commands}") == volume
        commands += 1
        now = adapter_memory(lab)
        highest = {key: max(highest[key], now[key]) for key in now}
        hub.drain(started + commands - time.monotonic())
    end = adapter_memory(lab)
    highest = {key: max(highest[key], end[key]) for key in end}
    pings = kitchen.hostile_state()["pings_sent"]
    cpu = adapter_cpu_seconds(lab) - cpu
    print(f"{pings} pings in {time.monotonic() - started:.0f} s (the adapter's CPU: {cpu:.1f} s), "
          f"{commands} commands to Office; "
          f"highest VmRSS {highest['VmRSS'] / MIB:.1f} MiB, VmHWM {end['VmHWM'] / MIB:.1f} MiB")
    assert f"Push channel of KITCHEN00001 ({kitchen.ip}:8080) closed as misbehaving" in \
        lab.adapter_log()
    assert highest["VmRSS"] - idle["VmRSS"] <= 2 * MIB, (idle, highest)
    assert end["VmHWM"] - idle["VmHWM"] <= 2 * MIB, (idle, end)

    # Flood over: Kitchen's changes are pushed again. A pushed volume is reported without a read,
    # a polled one after GET /volume: a report with no read before it came through the channel.
    kitchen.hostile("ping_flood", on=False)
    wait_for(lambda: kitchen.push_state()["connections"] >= 1, 30, "Kitchen's channel open")
    pushed = False
    for volume in (31, 32, 33):
        kitchen.clear_requests()
        kitchen.set_state(volume=volume)
        hub.expect(lambda t, env, v=volume: t == dev_evt(kitchen.device_id)
                   and env.get("type") == "evt.volume.report" and env["val"] == v,
                   POLL + 5, f"Kitchen's report of volume {volume}")
        if not requests(kitchen, "GET", "/volume"):
            pushed = True
            break
    assert pushed, "Kitchen's changes are only ever polled after the flood"
    assert set_volume(hub, office, 44, 5) == 44
    assert lab.adapter.poll() is None
    hub.close()


def test_a_frame_of_a_thousand_empty_volume_updates_costs_one_read(lab):
    kitchen = lab.start_speaker("KITCHEN00001", "Kitchen", volume=30)
    hub, _, _ = start_adapter(lab, [kitchen])
    push_open(lab, kitchen)
    # Right after a poll: the next one is seconds away, and no read but the frame's comes.
    kitchen.clear_requests()
    wait_for(lambda: requests(kitchen, "GET", "/volume"), POLL + 5, "a poll of Kitchen")
    kitchen.clear_requests()
    kitchen.hostile("empty_volume_flood", count=1000)
    wait_for(lambda: requests(kitchen, "GET", "/volume"), 10, "the read the frame asks for")
    # The worker is past the frame once a command queued behind it is answered; what the
    # speaker was asked before that command's POST is what the frame cost.
    set_volume(hub, kitchen, 35, 10)
    got = [(r["method"], r["path"]) for r in kitchen.state()["requests"]]
    assert ("POST", "/volume") in got, got
    assert got[:got.index(("POST", "/volume"))] == [("GET", "/volume")], got
    assert kitchen.push_state()["connections"] == 1
    hub.close()


# -- mDNS floods ------------------------------------------------------------------------------

def test_a_flood_holds_up_neither_the_browse_nor_the_stop(lab):
    lab.start_broker()
    hub = lab.hub_client()
    flood = lab.spawn(lab.lan, [PYTHON, FLOOD, lab.lan_ip, "2"], "flood.log",
                      stdout=subprocess.PIPE)
    assert "flooding" in flood.stdout.readline().decode()
    wd = lab.workdir()
    started = time.monotonic()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 5)
    took = time.monotonic() - started
    print(f"start-up browse over {took:.1f} s after the start")
    assert took < STARTUP + 4
    assert flood.poll() is None, "the flood ended early"
    stop_cleanly(lab)
    hub.close()


# -- the hub's own network: not there yet, or made anew ---------------------------------------

def test_without_multicast_the_adapter_runs_on_then_listens_once_the_network_is_up(lab):
    lab.start_broker()
    hub = lab.hub_client()
    kitchen = lab.start_speaker("AAA", "Kitchen")
    wd = lab.workdir()
    (wd / "data" / "state.xml").write_text(state_with(kitchen))
    lab.set_hub_multicast(False)
    lab.start_adapter(wd)

    # No browse is possible: the speakers of the state file are kept, served and polled.
    wait_log(lab, f"Failed to initialize resolver: {NO_MULTICAST}", 10)
    wait_log(lab, f"Not listening for speaker announcements: {NO_MULTICAST}; trying again in", 5)
    hub.expect(of_type("evt.volume.report"), 20, "a report of the kept speaker")
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None, resp_to="hub/state")
    _, env = hub.expect(of_type("evt.app.manifest_report", "hub/state", uid), 10)
    assert env["val"]["app"] == "RUNNING" and env["val"]["connection"] == "CONNECTED"

    # A scan cannot browse either: it answers as an empty scan would and keeps the list.
    uid = hub.send(ADAPTER_CMD, "cmd.system.sync", "vexo", "null", None, resp_to="kandrel/resp")
    _, env = hub.expect(of_type("evt.pd7.response", "kandrel/resp", uid), 10)
    assert env["val"] == {"errors": None, "success": True}
    assert lab.adapter_log().count(f"Failed to initialize resolver: {NO_MULTICAST}") == 2
    assert saved_players(wd) == [("AAA", "Kitchen")]
    assert lab.adapter.poll() is None

    # The network comes up: announcements are heard from then on, and a move followed at once.
    listening = f"Listening for speaker announcements on {lab.hub_if}/IPv4"
    assert listening not in lab.adapter_log()
    lab.set_hub_multicast(True)
    wait_log_count(lab, listening, 1, 5)
    moved = move_and_announce(lab, kitchen)
    wait_log(lab, f"speaker AAA moved from {kitchen.ip} to {moved.ip}", 15)
    assert "looking for it" not in lab.adapter_log()
    stop_cleanly(lab)
    hub.close()


def test_a_move_announced_after_the_interface_was_made_anew_is_followed(lab):
    lab.start_broker()
    hub = lab.hub_client()
    kitchen = lab.start_speaker("AAA", "Kitchen")
    announcer = lab.announce([kitchen])
    wd = lab.workdir()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    assert saved_players(wd) == [("AAA", "Kitchen")]

    # The listener said it listens at start-up: it is back on the new interface only once it
    # says so again, after its reopen delay. A move announced before then is never heard.
    listening = f"Listening for speaker announcements on {lab.hub_if}/IPv4"
    wait_log_count(lab, listening, 1, 5)
    before = lab.adapter_log().count(listening)
    lab.remake_link()
    wait_log(lab, "Speaker announcements not heard any more", 10)
    wait_log_count(lab, listening, before + 1, 15)
    moved = move_and_announce(lab, kitchen, announcer)
    wait_log(lab, f"speaker AAA moved from {kitchen.ip} to {moved.ip}", 15)
    assert "looking for it" not in lab.adapter_log()
    stop_cleanly(lab)
    hub.close()
