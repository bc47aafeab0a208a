"""The speakers' push channels in the lab: a change made on a speaker itself (its buttons, another
app) reaches the hub at once, also after the channel dropped or carried garbage; a speaker
without a push channel is still polled.

The tests share one lab (a start-up costs the adapter's 10 s browse) and run in file order; each
one waits for the channel it needs, so one of them can also be run alone with -k.
"""

import os
import queue
import time
from types import SimpleNamespace

import pytest

from helpers import dev_evt, wait_log
from lab import ADAPTER, SIM, Lab, wait_for

STARTUP = 10  # the start-up browse
PASS = 15     # the polling period
# A pushed change must reach the hub well within this; polling alone takes up to PASS. The goal
# (0.5 s) is measured by bench/push_lab_bench.py.
PROMPT = 2.0


@pytest.fixture(scope="module")
def push_lab(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.fail("the end-to-end lab needs root to create network namespaces")
    if not ADAPTER.exists() or not SIM.exists():
        pytest.fail(f"build first: {ADAPTER} and {SIM} are needed")
    lab = Lab(tmp_path_factory.mktemp("push")).up()
    try:
        pushed = lab.start_speaker("PUSH01", "Kitchen")
        polled = lab.start_speaker("POLL01", "Office", no_push=True)
        pushed.set_state(standby=False, play_status="PAUSE_STATE", track=0, volume=30)
        polled.set_state(standby=False, play_status="PLAY_STATE", volume=30)
        lab.start_broker()
        hub = lab.hub_client()
        lab.announce([pushed, polled])
        lab.start_adapter(lab.workdir())
        wait_log(lab, "No more entries.", STARTUP + 8)
        # Both speakers' first reports are out (equal volumes are reported per speaker), so
        # what comes later is what the tests change.
        wait_for(lambda: lab.adapter_log().count("New volume.report sent to quon") >= 2, 10,
                 "the first reports")
    except Exception:
        for p in lab.procs:
            print(f"--- {p.log_path.name}\n{p.log_path.read_text(errors='replace')[-6000:]}")
        lab.down()
        raise
    try:
        yield SimpleNamespace(lab=lab, hub=hub, pushed=pushed, polled=polled)
        hub.close()
    finally:
        lab.down()


@pytest.fixture(autouse=True)
def logs_on_failure(request, push_lab):
    yield
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for p in push_lab.lab.procs:
            print(f"--- {p.log_path.name}\n{p.log_path.read_text(errors='replace')[-6000:]}")


def wait_reports(hub, speaker, types, since, timeout):
    """Waits for one unasked report of each of `types` on the speaker's topic.

    Returns {type: (seconds from `since` to its arrival, value)} and every message taken off
    the bus meanwhile, so a slow report says how slow it was instead of only "missing".
    """
    got, seen = {}, []
    deadline = since + timeout
    while len(got) < len(types):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {sorted(set(types) - set(got))} for {speaker.device_id} "
                                 f"within {timeout}s; got {got}, saw {seen}")
        try:
            topic, env = hub.messages.get(timeout=left)
        except queue.Empty:
            continue
        seen.append((topic, env))
        if (env and topic == dev_evt(speaker.device_id) and env.get("type") in types
                and not env.get("corid")):
            got.setdefault(env["type"], (time.monotonic() - since, env["val"]))
    return got, seen


def change(hub, speaker, types, **state):
    """Changes the speaker's state by hand and returns when each report of `types` arrived."""
    t0 = time.monotonic()
    speaker.set_state(**state)
    got, _ = wait_reports(hub, speaker, types, t0, PASS + 3)
    for type_, (after, _) in got.items():
        print(f"{speaker.device_id} {type_} {after * 1000:.0f} ms after the change")
    return got


def assert_prompt(got):
    slow = {t: round(after, 2) for t, (after, _) in got.items() if after >= PROMPT}
    assert not slow, f"reports later than {PROMPT}s (polling, not push?): {slow}"


def handshakes(speaker):
    return len(speaker.push_state()["user_agents"])


def connected(speaker):
    return speaker.push_state()["connections"] == 1


@pytest.fixture
def pushed(push_lab):
    s = push_lab.pushed
    wait_for(lambda: connected(s), 15, "the push channel")
    push_lab.hub.drain(0.2)
    return s


def test_volume_and_mute_changed_on_the_speaker_are_reported_at_once(push_lab, pushed):
    hub = push_lab.hub
    got = change(hub, pushed, {"evt.volume.report"}, volume=41)
    assert got["evt.volume.report"][1] == 41
    assert_prompt(got)
    got = change(hub, pushed, {"evt.mute.report"}, muted=True)
    assert got["evt.mute.report"][1] is True
    assert_prompt(got)


def test_a_track_change_gives_metadata_and_playback_reports_at_once(push_lab, pushed):
    hub = push_lab.hub
    got = change(hub, pushed, {"evt.metadata.report", "evt.playback.report"}, track=1,
                 play_status="PLAY_STATE")
    assert got["evt.metadata.report"][1] == {"album": "Evening Songs", "artist": "Mira Vale",
                                             "track": "Paper Lanterns"}
    assert got["evt.playback.report"][1] == "play"
    assert_prompt(got)


@pytest.mark.parametrize("frame,level", [("malformed", 61), ("broken_xml", 62)])
def test_a_bad_frame_closes_the_channel_and_push_resumes(push_lab, pushed, frame, level):
    # "malformed" breaks the WebSocket framing, "broken_xml" is a text frame that does not parse.
    lab, hub = push_lab.lab, push_lab.hub
    before = handshakes(pushed)
    warned = lab.adapter_log().count("Push channel of PUSH01 (")
    pushed.push(send=frame)
    wait_for(lambda: handshakes(pushed) > before and connected(pushed), 15, "a new push channel")
    assert lab.adapter.poll() is None, "the adapter ended"
    assert lab.adapter_log().count("Push channel of PUSH01 (") == warned + 1
    got = change(hub, pushed, {"evt.volume.report"}, volume=level)
    assert got["evt.volume.report"][1] == level
    assert_prompt(got)


def test_a_change_after_the_speaker_dropped_the_channel_is_reported_at_once(push_lab, pushed):
    hub = push_lab.hub
    before = handshakes(pushed)
    pushed.push(drop=True)
    # The speaker went away without a word (deep standby, a reboot) and is changed 3 s later:
    # the test deliberately does not wait for the reconnect.
    time.sleep(3)
    got = change(hub, pushed, {"evt.volume.report"}, volume=52)
    assert got["evt.volume.report"][1] == 52
    assert_prompt(got)
    assert handshakes(pushed) > before


def test_a_speaker_without_a_push_channel_is_polled(push_lab):
    lab, hub, polled, pushed = push_lab.lab, push_lab.hub, push_lab.polled, push_lab.pushed
    # Port 8080 refuses: said once at info, then polling only.
    line = "Speaker POLL01 has no push channel"
    assert lab.adapter_log().count(line) == 1, lab.adapter_log()[-4000:]
    assert "PUSH01 has no push channel" not in lab.adapter_log()
    hub.drain(0.2)
    t0 = time.monotonic()
    polled.set_state(volume=37)
    got, seen = wait_reports(hub, polled, {"evt.volume.report"}, t0, PASS + 3)
    assert got["evt.volume.report"][1] == 37
    assert got["evt.volume.report"][0] < PASS + 2
    seen += hub.drain(1)
    # The pass that found it also read the pushed speaker, whose values were reported as they
    # were pushed: nothing to report again.
    assert [env for topic, env in seen if topic == dev_evt(pushed.device_id)] == []
    assert lab.adapter_log().count(line) == 1
