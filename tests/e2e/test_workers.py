"""Every speaker on its own worker: a speaker that hangs or answers badly holds up nobody else,
and nothing is reported that was not really read."""

import time

from helpers import dev_cmd, dev_evt, of_type, reports_for, stop_cleanly, wait_log
from lab import wait_for

STARTUP = 10  # the start-up browse
PASS = 15     # the polling period


def start(lab, speakers):
    lab.start_broker()
    hub = lab.hub_client()
    lab.announce(speakers)
    wd = lab.workdir()
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    return hub, wd


def unasked(messages, device_id, type_):
    """Arrival times and values of the reports published without a command."""
    return [(at, env["val"]) for at, topic, env in messages
            if env and topic == dev_evt(device_id) and env.get("type") == type_
            and not env.get("corid")]


def test_hung_speaker_delays_no_other_speaker(lab):
    # Without push channels: this is about commands and polling.
    a = lab.start_speaker("HUNG01", "Garage", no_push=True)
    b = lab.start_speaker("LIVE01", "Kitchen", no_push=True)
    hub, wd = start(lab, [a, b])
    hub.drain(3)

    a.fault(hang=True)
    hub.send(dev_cmd(a.device_id), "cmd.playback.set", "media_player", "string", "play")
    sent_a = time.monotonic()
    # Twenty commands to the other speaker, one after another: each answered within a second.
    for level in range(20, 40):
        t0 = time.monotonic()
        uid = hub.send(dev_cmd(b.device_id), "cmd.volume.set", "media_player", "int", level)
        _, env = hub.expect(of_type("evt.volume.report", dev_evt(b.device_id), uid), 5)
        assert env["val"] == level
        assert time.monotonic() - t0 < 1.0, f"volume {level} took {time.monotonic() - t0:.2f}s"
    # The hung speaker's command cannot have ended yet: its first read alone waits 10 s.
    assert time.monotonic() - sent_a < 10
    assert b.state()["volume"] == 39

    # The other speaker's polling keeps its rhythm while the hung one times out on every pass.
    timed = []
    deadline = time.monotonic() + 2 * PASS + 6
    level = 60
    while time.monotonic() < deadline:
        b.set_state(volume=level)
        level += 1
        for topic, env in hub.drain(1.0):
            timed.append((time.monotonic(), topic, env))
    at = [t for t, _ in unasked(timed, b.device_id, "evt.volume.report")]
    assert len(at) >= 2, timed
    for gap in (later - earlier for earlier, later in zip(at, at[1:])):
        assert PASS - 3 < gap < PASS + 3, at
    hub.close()


def test_unreadable_volume_reports_nothing_and_recovery_only_real_changes(lab):
    a = lab.start_speaker("VOL500", "Office", no_push=True)
    a.set_state(standby=False, play_status="PLAY_STATE", volume=30)
    hub, wd = start(lab, [a])
    first = hub.drain(6)
    assert ("evt.volume.report", 30) in reports_for(first, a.device_id)

    # The next pass reads the volume as an error page: no volume of 0, no mute report.
    a.fault(fail_next={"path": "/volume", "status": 500, "count": 1})
    failed = hub.drain(PASS)
    assert reports_for(failed, a.device_id) == []
    assert "Bad HTTP return code 500" in lab.adapter_log()

    # Back with its old values: nothing to report. Then a new volume: exactly one report.
    recovered = hub.drain(PASS)
    assert reports_for(recovered, a.device_id) == []
    a.set_state(volume=41)
    changed = hub.drain(PASS + 1)
    assert reports_for(changed, a.device_id) == [("evt.volume.report", 41)]
    hub.close()


def test_sigterm_ends_a_command_stuck_on_a_hung_speaker(lab):
    s = lab.start_speaker("HUNG02", "Garage")
    hub, wd = start(lab, [s])
    s.clear_requests()
    s.fault(hang=True)
    hub.send(dev_cmd(s.device_id), "cmd.playbackmode.set", "media_player", "bool_map",
             {"shuffle": True})
    # The command's first read has reached the speaker, which will never answer it.
    wait_for(lambda: s.state()["requests"], 5, "the command's read")
    stop_cleanly(lab)
    hub.close()
