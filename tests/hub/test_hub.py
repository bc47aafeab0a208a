"""The armhf package on the hub VM (scripts/hub-vm check): installed with apt, run by its own
hardened systemd unit on an emulated 32-bit ARM board, against a broker, simulated speakers and an
mDNS announcer on the network the VM's card is bridged to.

One VM for the whole file (a boot takes minutes under emulation); the tests run in file order,
each leaves the adapter running and connected, and each can also run alone with -k.
"""

import json
import re
import time
import xml.etree.ElementTree as ET
from datetime import datetime

import pytest

from helpers import ADAPTER_CMD, ADAPTER_EVT, dev_cmd, dev_evt, of_type
from lab import wait_for

PASS = 15  # the polling period
# Reports a command asks for arrive well within this even under emulation (a playback key alone
# waits 3 s for the speaker); the round trip itself is measured by scripts/hub-vm bench.
ANSWER = 30.0
# A change pushed by a speaker reaches the hub well within this; polling alone takes up to PASS.
PROMPT = 5.0
# The stop goal: systemd's stop returns within it, with the adapter's own exit.
STOP = 2.0
FORCED_EXIT = "Shutdown did not finish within"
DATA = "/opt/vexo-adapter/data"


def pushing(speaker):
    return speaker.push_state()["connections"] == 1


@pytest.fixture
def hub(rig):
    client = rig.hub_client()
    yield client
    client.close()


def test_unit_runs_under_its_sandbox_without_denials_or_restarts(rig):
    assert rig.sh("systemctl is-active vexo-adapter").strip() == "active"
    status = dict(line.split(":", 1) for line in
                  rig.sh(f"cat /proc/{rig.adapter_pid()}/status").splitlines() if ":" in line)
    status = {k: v.strip() for k, v in status.items()}
    assert status["Seccomp"] == "2", status  # the system-call filter is in force
    assert status["NoNewPrivs"] == "1", status
    for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[cap], 16) == 0, (cap, status[cap])
    uid = status["Uid"].split()[0]
    assert rig.sh(f"id -un {uid}").strip() == "vexo"
    # The unit's allocator setting reaches the process.
    environ = [line.strip() for line in
               rig.sh(f"tr '\\0' '\\n' < /proc/{rig.adapter_pid()}/environ").splitlines()]
    assert "GLIBC_TUNABLES=glibc.malloc.tcache_count=0" in environ, environ

    assert rig.sh("systemctl show -p NRestarts --value vexo-adapter").strip() == "0"
    # systemd's own lines about the unit are in its journal too: a process killed by the filter
    # ("status=31/SYS"), a failure and a scheduled restart.
    bad = rig.journal_grep(["SIGSYS", "/SYS", "Operation not permitted", "EPERM",
                            "Permission denied", "Scheduled restart job", "Failed with result",
                            FORCED_EXIT])
    assert bad == "", bad
    # Nor has the kernel audited a filtered call (AUDIT_SECCOMP).
    assert rig.journal_grep(["type=1326"], unit="-k") == ""

    out = rig.sh("systemd-analyze security --no-pager vexo-adapter")
    m = re.search(r"Overall exposure level for vexo-adapter.service: ([\d.]+)", out)
    print(f"systemd-analyze security: {m and m.group(1)}")
    assert m and float(m.group(1)) <= 2.5, out[-2000:]


def test_discovery_finds_both_speakers(rig, hub):
    saved = ET.fromstring(rig.sh(f"cat {DATA}/state.xml"))
    assert sorted(i.get("deviceID") for i in saved.findall("info")) == \
        sorted(s.device_id for s in rig.speakers)
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_manifest", "vexo", "string", "manifest_state")
    _, env = hub.expect(of_type("evt.app.manifest_report", ADAPTER_EVT, uid), ANSWER)
    listed = [o["val"] for o in env["val"]["configs"][0]["ui"]["select"]]
    assert sorted(listed) == sorted(s.device_id for s in rig.speakers)


# (command, val_t, value, report type or None, report value (None: not compared), the speaker's
#  state afterwards). In this order: each row starts from the state the one before left.
COMMANDS = [
    ("cmd.volume.set", "int", 37, "evt.volume.report", 37, {"volume": 37}),
    ("cmd.volume.get_report", "null", None, "evt.volume.report", 37, {}),
    ("cmd.mute.set", "bool", True, "evt.mute.report", True, {"muted": True}),
    ("cmd.mute.get_report", "null", None, "evt.mute.report", True, {}),
    ("cmd.mute.set", "bool", False, "evt.mute.report", False, {"muted": False}),
    ("cmd.playbackmode.set", "bool_map", {"shuffle": True, "repeat": True},
     "evt.playbackmode.report", {"shuffle": True, "repeat": True, "repeat_one": False},
     {"shuffle": True, "repeat": "REPEAT_ALL"}),
    ("cmd.playbackmode.get_report", "null", None, "evt.playbackmode.report",
     {"shuffle": True, "repeat": True, "repeat_one": False}, {}),
    ("cmd.playback.set", "string", "pause", "evt.playback.report", "pause",
     {"play_status": "PAUSE_STATE"}),
    ("cmd.playback.get_report", "null", None, "evt.playback.report", "pause", {}),
    ("cmd.playback.set", "string", "toggle_play_pause", "evt.playback.report", "play",
     {"play_status": "PLAY_STATE"}),
    ("cmd.playback.set", "string", "next_track", "evt.playback.report", "play", {}),
    ("cmd.metadata.get_report", "null", None, "evt.metadata.report", None, {}),
    ("cmd.playback.set", "string", "previous_track", "evt.playback.report", "play", {}),
    ("cmd.standby.set", "bool", True, None, None, {"standby": True}),
    ("cmd.standby.set", "bool", False, None, None, {"standby": False}),
]


@pytest.mark.parametrize("case", COMMANDS, ids=[f"{c[0]}={c[2]}" for c in COMMANDS])
def test_every_media_player_command_round_trips(rig, hub, case):
    type_, val_t, value, report, expected, after = case
    s = rig.speakers[0]
    t0 = time.monotonic()
    uid = hub.send(dev_cmd(s.device_id), type_, "media_player", val_t, value)
    if report:
        _, env = hub.expect(of_type(report, dev_evt(s.device_id), uid), ANSWER,
                            what=f"{report} answering {type_}")
        print(f"{type_} {value!r}: {report} after {(time.monotonic() - t0) * 1000:.0f} ms")
        if expected is not None:
            assert env["val"] == expected
        if type_ == "cmd.metadata.get_report":
            assert env["val"]["track"] == s.state()["track_name"]
        if value in ("next_track", "previous_track"):
            # A skip is followed by the new track's metadata.
            _, meta = hub.expect(of_type("evt.metadata.report", dev_evt(s.device_id), uid),
                                 ANSWER, what="the metadata after a skip")
            assert meta["val"]["track"] == s.state()["track_name"]
    for key, want in after.items():
        wait_for(lambda: s.state()[key] == want, ANSWER, f"the speaker's {key} to be {want}")


def test_a_change_made_on_a_speaker_is_pushed(rig, hub):
    s = rig.speakers[1]
    wait_for(lambda: pushing(s), 30, "the push channel")
    for volume in (44, 45):
        hub.drain(0.2)
        t0 = time.monotonic()
        s.set_state(volume=volume)
        _, env = hub.expect(lambda t, e: t == dev_evt(s.device_id) and
                            e.get("type") == "evt.volume.report" and e["val"] == volume,
                            PROMPT, what="the pushed volume")
        print(f"pushed volume {volume} reported after {(time.monotonic() - t0) * 1000:.0f} ms")
        assert not env.get("corid")


def test_a_speaker_at_a_new_address_is_followed(rig, hub):
    old = rig.speakers[0]
    moved = rig.move_speaker(old)
    rig.wait_journal(f"speaker {old.device_id} moved from {old.ip} to {moved.ip}", 60)
    uid = hub.send(dev_cmd(moved.device_id), "cmd.volume.set", "media_player", "int", 23)
    _, env = hub.expect(of_type("evt.volume.report", dev_evt(moved.device_id), uid), ANSWER)
    assert env["val"] == 23 and moved.state()["volume"] == 23
    saved = rig.sh(f"cat {DATA}/state.xml")
    assert moved.ip in saved and old.ip not in saved, saved


# The hub's session for the broker restart: the broker keeps it over its restart, so what the
# adapter publishes once the broker is back is queued for the hub even before the hub is back
# itself (the adapter may reconnect, and poll, first).
WATCH = "hub-restart-watch"
# The adapter's clock, in its log lines and in an envelope's ctime: local time to the millisecond.
ADAPTER_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?")


def adapter_time(text):
    m = ADAPTER_TIME.search(text)
    assert m, f"no time stamp in {text!r}"
    return datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").timestamp() + \
        float(m.group(2) or 0)


def test_a_broker_restart_is_survived(rig):
    lost = rig.journal_count("Connection lost with MQTT broker")
    established = rig.journal_count("Connection established with MQTT broker")
    rig.hub_client(WATCH, clean_session=False).close()
    try:
        rig.stop_broker()
        rig.wait_journal("Connection lost with MQTT broker", 30, count=lost + 1)
        rig.restart_broker()
        rig.wait_journal("Connection established with MQTT broker", 120, count=established + 1)
        back = adapter_time(rig.journal_grep(["Connection established with MQTT broker"])
                            .splitlines()[-1])
        hub = rig.hub_client(WATCH, clean_session=False)
        try:
            s = rig.speakers[1]
            # Everything is reported again after a reconnection, unasked, at the next poll
            # (reports queued from before the restart are older than the reconnection).
            hub.expect(lambda t, e: t == dev_evt(s.device_id) and e.get("type") ==
                       "evt.metadata.report" and not e.get("corid") and
                       adapter_time(e["ctime"]) >= back, PASS + ANSWER,
                       what="the reports after the reconnection")
            uid = hub.send(dev_cmd(s.device_id), "cmd.volume.set", "media_player", "int", 31)
            _, env = hub.expect(of_type("evt.volume.report", dev_evt(s.device_id), uid), ANSWER)
            assert env["val"] == 31
        finally:
            hub.close()
    finally:
        # A clean connection of the same id ends the kept session.
        rig.hub_client(WATCH).close()


def stop_adapter(rig):
    """systemctl stop; returns the seconds the unit took to stop, as systemd saw it (from leaving
    "active" to "inactive": systemctl's own start-up under emulation is not the adapter's), and
    the unit's result."""
    rig.sh("systemctl stop vexo-adapter")
    out = rig.sh("systemctl show -p Result -p ExecMainCode -p ExecMainStatus "
                 "-p ActiveExitTimestampMonotonic -p InactiveEnterTimestampMonotonic vexo-adapter")
    props = dict(line.split("=", 1) for line in out.split())
    took = (int(props.pop("InactiveEnterTimestampMonotonic")) -
            int(props.pop("ActiveExitTimestampMonotonic"))) / 1e6
    return took, props


def assert_clean_stop(rig, forced_before):
    took, result = stop_adapter(rig)
    print(f"systemctl stop took {took:.2f} s: {result}")
    # ExecMainCode 1 is CLD_EXITED: the adapter exited by itself, with status 0.
    assert result == {"Result": "success", "ExecMainCode": "1", "ExecMainStatus": "0"}, result
    assert rig.journal_count(FORCED_EXIT) == forced_before, rig.journal()[-3000:]
    assert took < STOP, f"stop took {took:.2f} s"


def start_adapter(rig):
    established = rig.journal_count("Connection established with MQTT broker")
    rig.sh("systemctl start vexo-adapter")
    rig.wait_journal("Connection established with MQTT broker", 120, count=established + 1)


def test_systemctl_stop_ends_cleanly_and_promptly(rig):
    assert_clean_stop(rig, rig.journal_count(FORCED_EXIT))
    start_adapter(rig)


def test_systemctl_stop_while_the_broker_is_unreachable(rig):
    rig.stop_broker()
    try:
        failed = rig.journal_count("Connection failed , retrying")
        rig.sh("systemctl restart vexo-adapter", timeout=120)
        # In the start-up connection attempts (up to nine, the longest waits 81 s).
        rig.wait_journal("Connection failed , retrying", 60, count=failed + 1)
        assert_clean_stop(rig, rig.journal_count(FORCED_EXIT))
    finally:
        rig.restart_broker()
        rig.sh("systemctl reset-failed vexo-adapter")
        start_adapter(rig)


def settings(config_json):
    config = json.loads(config_json)
    config.pop("configured_at")
    return config


def speakers_in(state_xml):
    root = ET.fromstring(state_xml)
    return sorted((i.get("deviceID"), i.findtext("name"),
                   tuple(sorted(e.text or "" for e in i.iter("ipAddress"))))
                  for i in root.findall("info"))


def data_files(rig):
    return {name: rig.sh(f"cat {DATA}/{name}") for name in ("config.json", "state.xml")}


def test_after_a_power_cut_the_adapter_comes_back_with_its_files(rig):
    # The hub's app picks a speaker: the adapter rewrites its configuration.
    hub = rig.hub_client()
    uid = hub.send(ADAPTER_CMD, "cmd.config.extended_set", "vexo", "object",
                   {"scan_sec": "10", "players": [rig.speakers[1].device_id]})
    _, env = hub.expect(of_type("evt.app.config_report", ADAPTER_EVT, uid), ANSWER)
    assert env["val"]["op_status"] == "ok"
    before = data_files(rig)
    assert rig.speakers[1].device_id in before["config.json"]
    hub.close()

    # journald writes its files through a memory map and syncs them only every 5 minutes: a cut
    # loses what the kernel has not written back by then, and may leave the file's indexes (the
    # ones `-u` reads) behind its entries. Synced here, the lines the boot after looks for are on
    # the disk whatever the timing; the cut still leaves the file open and unclean.
    rig.sh("journalctl --sync")
    rig.power_cut()
    booted = rig.boot()
    running = rig.wait_running()
    print(f"power on to shell {booted:.0f} s, to the adapter connected and browsed {running:.0f} s")
    assert rig.sh("systemctl is-active vexo-adapter").strip() == "active"
    after = data_files(rig)
    # Both load and hold what they held: the configuration its settings (every save stamps
    # configured_at, and the last save may come after `before` was read), the state file the
    # same speakers where they were (the start-up browse rewrites it).
    assert settings(after["config.json"]) == settings(before["config.json"])
    assert speakers_in(after["state.xml"]) == speakers_in(before["state.xml"])
    assert rig.journal_grep(["doesn't exist", "Loading default"]) == ""
    # No half-written file beside them (they are written to a temporary file, then renamed).
    assert rig.sh(f"find {DATA} -name '.*.tmp-*'").strip() == ""
    # The journal of the boot before survived as well, and the adapter answers again.
    assert "Connection established with MQTT broker" in rig.journal(boot="-1")
    hub = rig.hub_client()
    try:
        s = rig.speakers[1]
        uid = hub.send(dev_cmd(s.device_id), "cmd.volume.get_report", "media_player", "null",
                       None)
        _, env = hub.expect(of_type("evt.volume.report", dev_evt(s.device_id), uid), ANSWER)
        assert env["val"] == s.state()["volume"]
    finally:
        hub.close()

