"""A burst of bus traffic must not stall the adapter: its publishes never wait on the network,
its connection stays up, and a command sent right after the burst is answered."""

import time

from helpers import ADAPTER_CMD, dev_cmd, of_type, wait_log

STARTUP = 10  # the start-up browse
BURST = 2000


def burst_messages(device_id):
    """Commands for both services, answered and not, and types nobody handles, interleaved."""
    kinds = [
        (ADAPTER_CMD, "cmd.app.get_state", "vexo", "burst/state"),
        (dev_cmd(device_id), "cmd.volume.get_report", "media_player", None),
        (ADAPTER_CMD, "cmd.nothing.known", "vexo", None),
        (dev_cmd(device_id), "cmd.mute.get_report", "media_player", None),
        (ADAPTER_CMD, "evt.something.report", "other", None),
    ]
    for i in range(BURST):
        yield kinds[i % len(kinds)]


def test_burst_leaves_commands_answered_and_connection_up(lab):
    lab.start_broker()
    speaker = lab.start_speaker("AAA", "Kitchen")
    lab.announce([speaker])
    hub = lab.hub_client()
    wd = lab.workdir(log_level="info")
    lab.start_adapter(wd)
    wait_log(lab, "No more entries.", STARTUP + 8)
    hub.drain(1)

    # As fast as the broker takes them: QoS 1, the client keeps its in-flight window full.
    infos = [hub.client.publish(topic, hub.envelope(type_, serv, resp_to=resp_to), qos=1)
             for topic, type_, serv, resp_to in burst_messages(speaker.device_id)]
    for info in infos:
        info.wait_for_publish(30)
        assert info.is_published()

    sent = time.monotonic()
    uid = hub.send(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None, resp_to="hub/after")
    _, env = hub.expect(of_type("evt.app.manifest_report", "hub/after", uid), 10,
                        what="answer to the command after the burst")
    assert time.monotonic() - sent < 10
    assert env["val"]["app"] == "RUNNING"

    log = lab.adapter_log()
    assert "Connection lost" not in log
    # The router never waited 10 s for the transport (it would, were a publish stuck).
    assert "Channel is not read for" not in log
    hub.close()
