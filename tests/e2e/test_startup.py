"""Starting the adapter while the broker cannot be reached, and stopping it then."""

import signal
import socket
import time

from helpers import wait_log
from lab import netns


def _closed_port(lab):
    """A port on the hub's loopback where nothing listens: every connection is refused."""
    with netns(lab.hub):
        s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_sigterm_during_the_start_up_connection_attempts_stops_at_once(lab):
    lab.broker_port = _closed_port(lab)
    wd = lab.workdir()
    lab.start_adapter(wd)
    # Two attempts failed; the main thread now sleeps 4 s before the third of nine.
    wait_log(lab, "<MqttAd> Connection failed , retrying after 4 sec.... ", 20)
    lab.adapter.send_signal(signal.SIGTERM)
    t0 = time.monotonic()
    lab.adapter.wait(10)
    elapsed = time.monotonic() - t0
    log = lab.adapter_log()
    assert elapsed < 2, log[-4000:]
    assert lab.adapter.returncode == 0, log[-4000:]
    assert "Stopped" in log
    assert "Shutdown did not finish within" not in log
    # The attempts ended with the stop: no later one was made.
    assert "retrying after 9 sec" not in log
