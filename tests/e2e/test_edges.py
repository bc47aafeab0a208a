"""The adapter at the edges of its network: no multicast interface at start (the hub's network
comes up late), an interface made anew under the announcement listener, and an mDNS flood."""

import subprocess
import time

from helpers import ADAPTER_CMD, of_type, saved_players, stop_cleanly, wait_log
from lab import PYTHON, wait_for

STARTUP = 10  # the start-up browse
FLOOD = __import__("pathlib").Path(__file__).with_name("flood.py")
NO_MULTICAST = "no interface is up and supports multicast"


def state_with(speaker):
    """A state file that lists `speaker`, as an earlier run left it."""
    return (f'<States><info deviceID="{speaker.device_id}"><name>{speaker.name}</name>'
            f'<networkInfo type="SCM"><ipAddress>{speaker.ip}</ipAddress></networkInfo>'
            f'</info></States>')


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
    lab.set_hub_multicast(True)
    wait_log(lab, f"Listening for speaker announcements on {lab.hub_if}/IPv4", 5)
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

    lab.remake_link()
    wait_log(lab, "Speaker announcements not heard any more", 10)
    wait_log(lab, f"Listening for speaker announcements on {lab.hub_if}/IPv4", 15)
    moved = move_and_announce(lab, kitchen, announcer)
    wait_log(lab, f"speaker AAA moved from {kitchen.ip} to {moved.ip}", 15)
    assert "looking for it" not in lab.adapter_log()
    stop_cleanly(lab)
    hub.close()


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
