"""A network that confuses or lies: speakers answering at each other's addresses, and whatever
else a hostile network does. Every test runs the real adapter in its own lab (the `lab` fixture
of conftest.py) and plays the hub through the broker."""

import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from helpers import dev_cmd, dev_evt, of_type, wait_log
from lab import SIM, Speaker, wait_for

STARTUP = 10  # the start-up browse


def saved_address(workdir, device_id):
    root = ET.parse(workdir / "data" / "state.xml").getroot()
    for info in root.findall("info"):
        if info.get("deviceID") == device_id:
            return info.find("networkInfo").findtext("ipAddress")
    return None


def start_adapter(lab, speakers):
    lab.start_broker()
    hub = lab.hub_client()
    announcer = lab.announce(speakers)
    wd = lab.workdir()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    return hub, wd, announcer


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


def power_cut(*procs):
    """Everything goes at once, without a word (no mDNS goodbye, no closing handshake)."""
    for p in procs:
        p.kill()
        p.wait(5)


def volume_reports(messages, device_id):
    return [env["val"] for topic, env in messages
            if env and topic == dev_evt(device_id) and env.get("type") == "evt.volume.report"]


def volume_posts(speaker):
    return [r["body"] for r in speaker.state()["requests"]
            if r["method"] == "POST" and r["path"] == "/volume"]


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
