"""The assembled adapter in a network lab: discovery, polling, scans, broker restarts, stopping."""

import json
import signal
import time

import pytest

from helpers import (ADAPTER_CMD, ADAPTER_EVT, DISCOVERY_CMD, DISCOVERY_EVT, dev_cmd, dev_evt,
                     of_type, received_until_marker, reports_for, saved_players, state_listing,
                     stop_cleanly, wait_log)
from lab import wait_for

STARTUP = 10  # the start-up browse
PASS = 15     # the polling period


def start(lab, speakers, known=(), **config):
    """Broker, hub client, announced speakers and the adapter; `known` ((device id, name,
    address) each) is what the state file lists from an earlier run."""
    lab.start_broker()
    hub = lab.hub_client()
    if speakers:
        lab.announce(speakers)
    wd = lab.workdir(**config)
    if known:
        (wd / "data" / "state.xml").write_text(state_listing(known))
    lab.start_adapter(wd)
    return hub, wd


def known_elsewhere(lab):
    """A speaker of an earlier run, at an address of the lab where nothing answers now."""
    return ("KNOWN1", "Porch", f"10.213.{lab.net}.250")


def asked_info(speaker):
    return any(r["path"] == "/info" for r in speaker.state()["requests"])


@pytest.mark.parametrize("count", [0, 1, 2])
def test_startup_discovery_fills_speaker_list_and_connection_state(lab, count):
    speakers = [lab.start_speaker(f"DEV{i}", f"Speaker{i}") for i in range(count)]
    hub, wd = start(lab, speakers)
    wait_log(lab, "No more entries.", STARTUP + 8)
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None, resp_to="hub/state")
    _, env = hub.expect(of_type("evt.app.manifest_report", "hub/state", uid), 10)
    assert env["val"]["app"] == "RUNNING"
    assert env["val"]["connection"] == ("CONNECTED" if count else "DISCONNECTED")
    assert sorted(saved_players(wd)) == sorted((s.device_id, s.name) for s in speakers)
    # Each speaker's description was read once, although mDNS announces it several times.
    for s in speakers:
        infos = [r for r in s.state()["requests"] if r["path"] == "/info"]
        assert len(infos) == 1
    hub.close()


def test_discovery_request_and_state_while_starting(lab):
    hub, wd = start(lab, [])
    time.sleep(1.5)
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None)
    _, env = hub.expect(of_type("evt.app.manifest_report", ADAPTER_EVT, uid), 5)
    assert env["val"] == {"app": "STARTING", "connection": "NA", "config": "NOT_CONFIGURED",
                          "auth": "NA", "last_error_text": "", "last_error_code": ""}

    hub.send(DISCOVERY_CMD, "cmd.discovery.request", "system", "null", None, resp_to="x/y")
    _, env = hub.expect(of_type("evt.discovery.report", DISCOVERY_EVT), 5)
    assert env["serv"] == "system" and env["val_t"] == "object" and env["corid"] == ""
    assert "resp_to" not in env
    assert json.dumps(env["val"], separators=(",", ":")) == (
        '{"resource_name":"vexo","resource_type":"ad","resource_full_name":"",'
        '"description":"","author":"your email","version":"1","package_name":"","state":"",'
        '"app_info":{},"adapter_info":{"fw_version":"all","technology":"vexo",'
        '"hw_dependency":null,"network_management_type":"inclusion_exclusion"},'
        '"config_required":false,"configs":null,"props":null,"doc_url":"",'
        '"is_instance_configurable":false,"instance_id":"1"}')
    hub.close()


def test_polling_reports_changes_per_speaker(lab):
    a = lab.start_speaker("AAA", "Kitchen")
    b = lab.start_speaker("BBB", "Office")
    a.set_state(standby=False, play_status="PLAY_STATE", volume=30)
    b.set_state(standby=False, play_status="PLAY_STATE", volume=30)
    hub, wd = start(lab, [a, b])

    first = hub.drain(STARTUP + 6)
    # Five reports each, in order; equal volumes are reported for both speakers.
    for s in (a, b):
        got = reports_for(first, s.device_id)
        assert [t for t, _ in got] == ["evt.metadata.report", "evt.playback.report",
                                       "evt.playbackmode.report", "evt.volume.report",
                                       "evt.mute.report"], got
        assert got[1][1] == "play" and got[3][1] == 30 and got[4][1] is False

    # Standby: one "pause", empty metadata, nothing from the other speaker leaks in.
    a.set_state(standby=True)
    second = hub.drain(PASS + 2)
    got = reports_for(second, a.device_id)
    assert ("evt.playback.report", "pause") in got
    assert ("evt.metadata.report", {"album": "", "artist": "", "track": ""}) in got
    assert reports_for(second, b.device_id) == []

    third = hub.drain(PASS)
    assert reports_for(third, a.device_id) == []

    a.set_state(standby=False, play_status="PLAY_STATE")
    fourth = hub.drain(PASS + 1)
    assert [v for t, v in reports_for(fourth, a.device_id) if t == "evt.playback.report"] == ["play"]
    hub.close()


def test_failing_or_hung_speaker_does_not_stop_the_others(lab):
    a = lab.start_speaker("AAA", "Kitchen")
    b = lab.start_speaker("BBB", "Office")
    hub, wd = start(lab, [a, b])
    wait_log(lab, "No more entries.", STARTUP + 8)
    hub.drain(3)
    # A broken answer fails the read (an error status alone would not: its body is decoded).
    a.fault(malformed={"path": "/now_playing"})
    b.set_state(volume=55)
    got = hub.drain(PASS + 2)
    assert ("evt.volume.report", 55) in reports_for(got, b.device_id)
    assert reports_for(got, a.device_id) == []
    assert f"Cant get states from device {a.ip}" in lab.adapter_log()

    # A speaker that stops answering: the others' reports and commands go on.
    a.fault(clear=True)
    a.fault(hang=True)
    b.set_state(volume=20)
    got = hub.drain(PASS + 12)
    assert ("evt.volume.report", 20) in reports_for(got, b.device_id)
    uid = hub.send(dev_cmd(b.device_id), "cmd.volume.get_report", "media_player", "null", None)
    hub.expect(of_type("evt.volume.report", dev_evt(b.device_id), uid), 25)
    hub.close()


def test_scan_answers_after_scan_time_and_sets_connection_state(lab):
    hub, wd = start(lab, [], scan_sec="3")
    wait_log(lab, "No more entries.", STARTUP + 8)
    s = lab.start_speaker("CCC", "Bedroom")
    lab.announce([s])
    sent = time.monotonic()
    uid = hub.send(ADAPTER_CMD, "cmd.system.sync", "vexo", "null", None, resp_to="kandrel/resp")
    _, env = hub.expect(of_type("evt.pd7.response", "kandrel/resp", uid), 15)
    assert 2.5 <= time.monotonic() - sent < 10
    assert env["serv"] == "kandrel" and env["val"] == {"errors": None, "success": True}
    assert saved_players(wd) == [("CCC", "Bedroom")]
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None)
    _, env = hub.expect(of_type("evt.app.manifest_report", ADAPTER_EVT, uid), 5)
    assert env["val"]["connection"] == "CONNECTED"
    hub.close()


def test_broker_restart_reports_everything_again_and_commands_continue(lab):
    s = lab.start_speaker("AAA", "Kitchen")
    hub, wd = start(lab, [s])
    wait_log(lab, "No more entries.", STARTUP + 8)
    hub.drain(3)
    hub.close()
    lab.stop_broker()
    time.sleep(2)
    lab.start_broker()
    hub = lab.hub_client()
    got = hub.drain(PASS + 8)
    types = [t for t, _ in reports_for(got, s.device_id)]
    assert types == ["evt.metadata.report", "evt.playback.report", "evt.playbackmode.report",
                     "evt.volume.report", "evt.mute.report"], got
    uid = hub.send(dev_cmd(s.device_id), "cmd.volume.set", "media_player", "int", 42)
    _, env = hub.expect(of_type("evt.volume.report", dev_evt(s.device_id), uid), 10)
    assert env["val"] == 42
    hub.close()


def test_sigterm_stops_the_adapter_promptly(lab):
    s = lab.start_speaker("AAA", "Kitchen")
    hub, wd = start(lab, [s])
    wait_log(lab, "No more entries.", STARTUP + 8)
    before = (wd / "data" / "state.xml").read_text()
    # A read held by a speaker that stopped answering ends only in the teardown, where the
    # speaker's worker goes, and says so: "Stopped" (checked to be last) must come after it.
    s.clear_requests()
    s.fault(hang=True)
    hub.send(dev_cmd(s.device_id), "cmd.volume.get_report", "media_player", "null", None)
    wait_for(lambda: s.state()["requests"], 5, "the command's read")
    stop_cleanly(lab)
    assert [line for line in lab.adapter_log().splitlines()
            if "Error when sending request in " in line and line.endswith(": stopped")], \
        lab.adapter_log()[-4000:]
    assert (wd / "data" / "state.xml").read_text() == before
    hub.close()


def test_sigterm_during_the_start_up_discovery_of_a_speaker_that_never_answers(lab):
    # Announced before the start, but its /info is never answered: the read would wait 10 s.
    s = lab.start_speaker("HUNG04", "Attic")
    s.fault(hang=True)
    known = known_elsewhere(lab)
    hub, wd = start(lab, [s], known=[known])
    wait_for(lambda: asked_info(s), STARTUP, "the start-up browse's /info read")
    stop_cleanly(lab)
    # The browse cut short saves nothing: the speakers of the earlier run are still listed.
    assert list((wd / "data").glob(".state.xml.tmp-*")) == []
    assert saved_players(wd) == [known[:2]]
    hub.close()


def test_sigterm_during_a_scan_of_a_speaker_that_never_answers(lab):
    known = known_elsewhere(lab)
    hub, wd = start(lab, [], known=[known], scan_sec="60")
    wait_log(lab, "No more entries.", STARTUP + 8)
    # Found by the scan, but its /info is never answered: the read would wait 10 s.
    s = lab.start_speaker("HUNG03", "Garage")
    s.fault(hang=True)
    lab.announce([s])
    hub.send(ADAPTER_CMD, "cmd.system.sync", "vexo", "null", None, resp_to="kandrel/resp")
    wait_log(lab, "] {Instance:Garage", 15)
    wait_for(lambda: asked_info(s), 5, "the scan's /info read")
    stop_cleanly(lab)
    assert "stopped" in lab.adapter_log()
    assert "Scan stopped before its end: not answered, nothing saved" in lab.adapter_log()
    # The scan cut short is no scan that found nothing: the hub is not told it is over, and the
    # list it emptied is not saved.
    answers = [env for _, env in received_until_marker(hub)
               if env and env.get("type") == "evt.pd7.response"]
    assert answers == [], answers
    assert list((wd / "data").glob(".state.xml.tmp-*")) == []
    assert saved_players(wd) == [known[:2]]
    hub.close()


def test_sigterm_as_the_adapter_reconnects_to_a_restarted_broker_ends_cleanly(lab):
    s = lab.start_speaker("AAA", "Kitchen")
    lab.start_broker()
    lab.announce([s])
    broker_log = lab.tmp / "broker.log"
    connected = "<MqttAd> Connection established with MQTT broker ."
    for round_ in range(5):
        lab.start_adapter(lab.workdir())
        # The speaker's worker is reading it: a reconnection has someone to ask for a full
        # report, through the gate that the teardown closes.
        wait_log(lab, f"New Request: GET http://{s.ip}:8090/now_playing", STARTUP + 8)
        if round_ == 0:
            # Once in the steady state (polling, announcements heard); the other rounds stop
            # during the start-up browse, which is over only after 10 s.
            wait_log(lab, "No more entries.", STARTUP + 8)
        lab.stop_broker()
        lab.start_broker()
        if round_ % 2 == 0:
            # The broker is frozen as it takes the connection: the adapter is left waiting for
            # the answer to its connection or, mostly, to its subscriptions, and the stop must
            # end that wait.
            deadline = time.monotonic() + 10
            while " as vexo_adapter " not in broker_log.read_text():
                assert time.monotonic() < deadline, "the adapter's connection at the broker"
                time.sleep(0.001)
            lab.broker.send_signal(signal.SIGSTOP)
            try:
                stop_cleanly(lab)
            finally:
                lab.broker.send_signal(signal.SIGCONT)
        else:
            # As the adapter learns of the connection: subscribing again, telling the speakers.
            wait_for(lambda: lab.adapter_log().count(connected) == 2, 10,
                     "the adapter's reconnection")
            stop_cleanly(lab)


def test_full_session_as_the_hub_drives_it(lab):
    a = lab.start_speaker("AAA", "Kitchen")
    b = lab.start_speaker("BBB", "Office")
    hub, wd = start(lab, [a, b])
    wait_log(lab, "No more entries.", STARTUP + 8)

    uid = hub.send(ADAPTER_CMD, "cmd.app.get_manifest", "vexo", "string", "manifest_state")
    _, env = hub.expect(of_type("evt.app.manifest_report", ADAPTER_EVT, uid), 10)
    first = env["val"]["configs"][0]
    assert first["ui"]["type"] == "list_checkbox"
    assert sorted(o["val"] for o in first["ui"]["select"]) == ["AAA", "BBB"]
    assert env["val"]["config_state"]["mqtt_server_password"] == ""

    uid = hub.send(ADAPTER_CMD, "cmd.config.extended_set", "vexo", "object",
                   {"scan_sec": "5", "players": ["BBB"]})
    _, env = hub.expect(of_type("evt.app.config_report", ADAPTER_EVT, uid), 10)
    assert env["val"]["op_status"] == "ok"
    _, env = hub.expect(of_type("evt.thing.inclusion_report", ADAPTER_EVT), 10)
    assert env["val"]["address"] == "BBB" and env["val"]["product_name"] == "Office"
    # The adapter asks itself for the new thing's playback state, and answers.
    hub.expect(of_type("evt.playback.report", dev_evt("BBB")), 10)
    assert json.loads((wd / "data" / "config.json").read_text())["players"] == ["BBB"]

    uid = hub.send(dev_cmd("BBB"), "cmd.volume.set", "media_player", "int", 25)
    _, env = hub.expect(of_type("evt.volume.report", dev_evt("BBB"), uid), 10)
    assert env["val"] == 25 and b.state()["volume"] == 25

    b.set_state(standby=False, play_status="PLAY_STATE")
    uid = hub.send(dev_cmd("BBB"), "cmd.playback.set", "media_player", "string", "pause")
    _, env = hub.expect(of_type("evt.playback.report", dev_evt("BBB"), uid), 15)
    assert env["val"] == "pause" and b.state()["play_status"] == "PAUSE_STATE"

    uid = hub.send(ADAPTER_CMD, "cmd.app.uninstall", "vexo", "null", None)
    removed = set()
    for _ in range(2):
        _, env = hub.expect(of_type("evt.thing.exclusion_report", ADAPTER_EVT, uid), 10)
        removed.add(env["val"]["address"])
    assert removed == {"AAA", "BBB"}
    hub.close()
