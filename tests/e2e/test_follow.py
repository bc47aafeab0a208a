"""Speakers followed across address changes, without any scan: a speaker that comes back at a
new address (announcing itself, or found by a browse when it stops answering), spoofed
announcements that change nothing, and an unplugged speaker that does not cause a browse storm."""

import time
import xml.etree.ElementTree as ET

from helpers import dev_cmd, dev_evt, of_type, wait_log
from lab import QueryCounter, Speaker, wait_for

STARTUP = 10  # the start-up browse


def saved_address(workdir, device_id):
    """Where state.xml says the adapter reaches the speaker: its first networkInfo address."""
    root = ET.parse(workdir / "data" / "state.xml").getroot()
    for info in root.findall("info"):
        if info.get("deviceID") == device_id:
            return info.find("networkInfo").findtext("ipAddress")
    return None


def start(lab, speaker):
    lab.start_broker()
    hub = lab.hub_client()
    announcer = lab.announce([speaker])
    wd = lab.workdir()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    assert saved_address(wd, speaker.device_id) == speaker.ip
    return hub, wd, announcer


def volume_set_after_move(lab, hub, wd, old, moved, level):
    """Sends cmd.volume.set 5 s after the move; checks it reaches the speaker at its new address,
    its report within 30 s, and state.xml. Returns the seconds from command to report."""
    time.sleep(5)
    uid = hub.send(dev_cmd(moved.device_id), "cmd.volume.set", "media_player", "int", level)
    sent = time.monotonic()
    _, env = hub.expect(of_type("evt.volume.report", dev_evt(moved.device_id), uid), 30,
                        "volume report from the moved speaker")
    took = time.monotonic() - sent
    assert env["val"] == level
    assert moved.state()["volume"] == level
    wait_for(lambda: saved_address(wd, moved.device_id) == moved.ip, 5, "the new address saved")
    assert f"speaker {moved.device_id} moved from {old} to {moved.ip}" in lab.adapter_log()
    assert "cmd.system.sync" not in lab.adapter_log()
    print(f"report {took:.2f} s after the command")
    return took


def test_spoofed_announcements_change_nothing_and_an_announced_move_is_followed(lab):
    kitchen = lab.start_speaker("AAA", "Kitchen")
    hub, wd, announcer = start(lab, kitchen)

    # Others announce the speaker's very name at other addresses: one answers /info with
    # another device id, one does not answer at all.
    impostor = lab.start_speaker("EVIL00000001", "Kitchen")
    silent = lab.add_address()
    lab.announce([impostor], same_name=True)
    lab.announce([Speaker(lab, silent, "AAA", "Kitchen")], same_name=True)
    wait_for(lambda: any(r["path"] == "/info" for r in impostor.state()["requests"]), 10,
             "the impostor asked for its /info")
    wait_log(lab, f"No speaker confirmed at {silent}", 10)
    uid = hub.send(dev_cmd("AAA"), "cmd.volume.set", "media_player", "int", 21)
    hub.expect(of_type("evt.volume.report", dev_evt("AAA"), uid), 10)
    assert kitchen.state()["volume"] == 21
    assert saved_address(wd, "AAA") == kitchen.ip
    assert " moved from " not in lab.adapter_log()

    # The real speaker comes back at a new address and says so.
    moved, _ = lab.move_speaker(kitchen, announcer)
    volume_set_after_move(lab, hub, wd, kitchen.ip, moved, 37)
    # Followed at once on its announcement: no browse was needed.
    assert "looking for it" not in lab.adapter_log()
    hub.close()


def test_a_speaker_that_moves_quietly_is_found_by_a_browse_when_it_stops_answering(lab):
    kitchen = lab.start_speaker("AAA", "Kitchen")
    hub, wd, announcer = start(lab, kitchen)
    # It answers questions at its new address but does not announce itself.
    moved, _ = lab.move_speaker(kitchen, announcer, quiet=True)
    volume_set_after_move(lab, hub, wd, kitchen.ip, moved, 44)
    assert f"Speaker AAA does not answer at {kitchen.ip}: looking for it" in lab.adapter_log()
    # Confirmed by its /info, its state read again, then the command ran there.
    paths = [r["path"] for r in moved.state()["requests"]]
    assert paths[:3] == ["/info", "/now_playing", "/volume"], paths
    hub.close()


def test_an_unplugged_speaker_is_looked_for_once_per_backoff_step(lab):
    kitchen = lab.start_speaker("AAA", "Kitchen")
    hub, wd, announcer = start(lab, kitchen)
    counter = QueryCounter(lab)
    try:
        lab.unplug(kitchen, announcer)
        unplugged = time.monotonic()
        # The hub keeps sending commands; the adapter keeps polling.
        def command():
            hub.send(dev_cmd("AAA"), "cmd.volume.set", "media_player", "int", 10)

        command()
        deadline = unplugged + 40
        while not counter.bursts() and time.monotonic() < deadline:
            time.sleep(0.5)
        assert counter.bursts(), "no browse for the lost speaker"
        first = counter.bursts()[0][0]
        print(f"first browse {first - unplugged:.1f} s after the speaker was unplugged")
        next_command = time.monotonic()
        while time.monotonic() < first + 64 and len(counter.bursts()) < 2:
            if time.monotonic() >= next_command:
                command()
                next_command += 5
            time.sleep(0.2)
        wait_log(lab, "Speaker AAA not found; looking again in 120 s", 8)
        bursts = counter.bursts()
        assert len(bursts) == 2, [[round(t - unplugged, 1) for t in b] for b in bursts]
        gap = bursts[1][0] - bursts[0][0]
        print(f"second browse {gap:.1f} s after the first; queries per browse "
              f"{[len(b) for b in bursts]}")
        assert 59.5 <= gap < 64
        # A browse lasts at most 5 s: its questions are repeated 1 and 2 s apart at most.
        assert all(b[-1] - b[0] < 5 for b in bursts)
        log = lab.adapter_log()
        assert log.count("Speaker AAA does not answer at") == 1
        assert "Speaker AAA not found; looking again in 60 s" in log
        assert saved_address(wd, "AAA") == kitchen.ip
    finally:
        counter.close()
    hub.close()
