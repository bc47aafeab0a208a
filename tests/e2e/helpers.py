"""Topics and small helpers shared by the end-to-end tests."""

import time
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
