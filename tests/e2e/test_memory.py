"""The adapter's memory over many bus messages of many sizes, run as its unit runs it."""

import json
from pathlib import Path

import bus_fuzz
import lab as labmod
from helpers import ADAPTER_CMD

# Payloads across glibc's small-block sizes (16-byte steps up to about 1 KiB).
PADDINGS = range(0, 1100, 16)
PASSES = 10


def anon_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    raise RuntimeError("no RssAnon")


def pass_of_sizes(bus):
    """A message padded to each size: each is made on the MQTT thread and freed on another, as
    every bus message is. They are envelopes the adapter refuses, which it drops without saving
    its files (a command saves them); a cmd.app.get_state after every few keeps them within the
    router's small queue."""
    for i, padding in enumerate(PADDINGS):
        bus.publish(ADAPTER_CMD, json.dumps({"pad": "x" * padding}))
        if i % 4 == 3:
            assert bus.get_state(timeout=5) is not None, "the adapter stopped answering"


def test_messages_of_every_size_leave_no_growing_cache_behind(lab):
    # With glibc's per-thread caches each thread that frees another thread's blocks keeps up to
    # seven of every size for good; over hours of bus traffic of all sizes that is a megabyte and
    # more. The unit turns them off, so memory settles after the first pass of sizes.
    env = labmod.unit_environment()
    assert any(e.startswith("GLIBC_TUNABLES=") for e in env), env
    lab.start_broker()
    wd = lab.workdir(log_level="info")
    lab.start_adapter(wd, env=env)
    bus = bus_fuzz.Bus(lab)
    try:
        labmod.wait_for(lambda: bus.get_state(timeout=1) is not None, 20, "the adapter's reply")
        pid = lab.adapter.pid
        pass_of_sizes(bus)
        settled = anon_kib(pid)
        for _ in range(PASSES):
            pass_of_sizes(bus)
        grown = anon_kib(pid) - settled
        print(f"RssAnon {settled} kB after one pass of {len(PADDINGS)} sizes, "
              f"{grown:+d} kB after {PASSES} more")
        assert grown < 64, f"RssAnon grew by {grown} kB over {PASSES} passes of the same sizes"
    finally:
        bus.close()
