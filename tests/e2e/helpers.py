"""Topics and small helpers shared by the end-to-end tests."""

import time
import uuid
import xml.etree.ElementTree as ET

ADAPTER_CMD = "pt:j1/mt:cmd/rt:ad/rn:vexo/ad:1"
ADAPTER_EVT = "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1"
DISCOVERY_CMD = "pt:j1/mt:cmd/rt:discovery"
DISCOVERY_EVT = "pt:j1/mt:evt/rt:discovery"


def dev_cmd(device_id):
    return f"pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:{device_id}"


def dev_evt(device_id):
    return f"pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:{device_id}"


def of_type(type_, topic=None, corid=None):
    def pred(t, env):
        return (env.get("type") == type_ and (topic is None or t == topic)
                and (corid is None or env.get("corid") == corid))
    return pred


def saved_players(workdir):
    root = ET.parse(workdir / "data" / "state.xml").getroot()
    return [(i.get("deviceID"), i.findtext("name")) for i in root.findall("info")]


def state_listing(speakers):
    """A state file that lists `speakers` ((device id, name, address) each), as an earlier run
    left it."""
    return "<States>" + "".join(
        f'<info deviceID="{device_id}"><name>{name}</name>'
        f'<networkInfo type="SCM"><ipAddress>{ip}</ipAddress></networkInfo></info>'
        for device_id, name, ip in speakers) + "</States>"


def received_until_marker(hub, timeout=10):
    """Everything the hub received until a marker that it publishes now comes back: what anyone
    published before this call, as far as the broker has taken it, is in the list."""
    topic = f"hub/marker/{uuid.uuid4().hex}"
    hub.client.publish(topic, "{}", qos=1)
    out = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for t, env in hub.drain(0.1):
            if t == topic:
                return out
            out.append((t, env))
    raise AssertionError(f"marker {topic} not back within {timeout}s; saw {out!r}")


def wait_log(lab, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in lab.adapter_log():
            return
        time.sleep(0.1)
    raise AssertionError(f"log line {text!r} not seen within {timeout}s:\n{lab.adapter_log()[-4000:]}")


def reports_for(messages, device_id):
    """The report types and values published for one speaker, in order."""
    return [(env["type"], env["val"]) for topic, env in messages
            if env and topic == dev_evt(device_id) and env.get("type", "").endswith(".report")]


def stop_cleanly(lab, within=2.0):
    """Sends SIGTERM and checks an orderly stop: exit status 0 within `within` seconds, no forced
    exit, and "Stopped" as the last line of the log (after the whole teardown)."""
    import signal
    import subprocess
    lab.adapter.send_signal(signal.SIGTERM)
    t0 = time.monotonic()
    try:
        lab.adapter.wait(within + 5)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still running {within + 5}s after SIGTERM:\n"
                             f"{lab.adapter_log()[-4000:]}")
    took = time.monotonic() - t0
    log = lab.adapter_log()
    lines = [line for line in log.splitlines() if line.strip()]
    assert "exiting now" not in log, log[-4000:]
    assert lab.adapter.returncode == 0, (lab.adapter.returncode, log[-4000:])
    assert took < within, f"stopped after {took:.2f}s"
    assert lines and lines[-1].endswith("] Stopped"), lines[-5:]
    return took
