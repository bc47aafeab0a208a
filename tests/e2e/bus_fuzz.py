"""Bus fuzzer: mutated envelopes of every command type sent to the running adapter in the lab.

usage: /usr/bin/python3 tests/e2e/bus_fuzz.py [--messages N] [--seed S] [--keep DIR]
  --messages  envelopes to send (default 10000)
  --seed      random seed (default: a fresh one, printed so a run can be repeated)
  --keep      copy the lab's logs and work folder to DIR afterwards
Prints the figures (messages sent, crashes, resident memory before and after) and exits non-zero
when a check fails. Needs root (network namespaces) and build/vexo-adapter plus the speaker
simulator. The normal e2e suite runs a short round of 1,000 messages (test_bus_fuzz.py); the
same test runs the long round when VEXO_FUZZ_MESSAGES is set (VEXO_FUZZ_SEED repeats a run):
  VEXO_FUZZ_MESSAGES=10000 /usr/bin/python3 -m pytest -q tests/e2e/test_bus_fuzz.py -s

Each envelope starts as a well-formed command of one of the adapter's command types (service
"vexo" and "media_player", addressed to a live simulated speaker or to made-up ones) and then
gets one to three mutations: truncation, values of the wrong JSON type, huge strings, deep
nesting, invalid UTF-8 and lone surrogates, escapes, duplicate keys, odd reply topics, byte
flips, odd topics. After every batch a probe ("cmd.app.get_state") must be answered, so a hang
or a crash is seen at once. At the end the adapter must answer "cmd.app.get_state" and a
"cmd.volume.get_report", both files must parse, and resident memory must have grown by less
than 1 MiB since the end of the warm-up (the first 1,000 messages, or a fifth of a short run).
The warm-up opens with the biggest messages of the run, the biggest reply and a scan: the
adapter keeps buffers as big as the biggest message it has read or sent, and a scan starts
threads, which is growth up to a bound and not a leak.

Commands that wait by design are kept from turning the run into waiting: a key press that the
live speaker takes is judged 3 s later and a mode change reported 1 s later (also when it sent
nothing), so those two go to made-up speakers only and mode changes are rarer; the scan time is
only ever set to 0 or 1 s, and scans are rare.
"""

import argparse
import collections
import json
import os
import queue
import random
import shutil
import sys
import tempfile
import time
import uuid
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lab as labmod  # noqa: E402
from helpers import ADAPTER_CMD, dev_cmd, dev_evt  # noqa: E402

LIVE_ID = "FUZZ00000001"
PROBE_TOPIC = "fuzz/probe"
BATCH = 50
PROBE_TIMEOUT = 60
MIB = 1024 * 1024

VEXO_TYPES = [
    "cmd.app.get_manifest", "cmd.app.get_state", "cmd.config.get_extended_report",
    "cmd.config.extended_set", "cmd.log.set_level", "cmd.system.reconnect",
    "cmd.app.factory_reset", "cmd.app.uninstall", "cmd.system.sync", "cmd.thing.delete",
    "cmd.network.get_all_nodes", "cmd.thing.get_inclusion_report", "cmd.thing.inclusion",
]
MEDIA_TYPES = [
    "cmd.playback.set", "cmd.standby.set", "cmd.playback.get_report", "cmd.metadata.get_report",
    "cmd.volume.set", "cmd.volume.get_report", "cmd.mute.set", "cmd.mute.get_report",
    "cmd.playbackmode.set", "cmd.playbackmode.get_report",
]
# Handled with waits of seconds when the speaker exists (see the module's text).
WAITING_ON_LIVE = {"cmd.playback.set", "cmd.playbackmode.set"}
VAL_TYPES = ["string", "bin", "int", "float", "bool", "str_map", "int_map", "float_map",
             "bool_map", "str_array", "int_array", "float_array", "bool_array", "object", "null",
             "", "Int", "objec"]
# No digits: a flipped byte must not turn a scan time into a long one.
FLIP_BYTES = b'{}[]",:\\ \t\nabcxyzABCXYZ_-+.e\x00\x01\x1f\x7f\x80\xbf\xc0\xc3\xe2\xed\xf0\xf5\xff'
SCAN_SECS = ["0", "1", "-1", "+0", " 1", "1.5", "abc", "", "99999999999", "0x10", "\u0662"]


class Fuzzer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.raw = []  # texts of deeply nested values, see nested()
        self.labels = []  # what the message being made is: its command type, its mutations
        self.counts = collections.Counter()  # the labels of every message made

    # -- values -----------------------------------------------------------------------------
    def text(self, n=None):
        r = self.rng
        n = r.choice([0, 1, 3, 8, 20]) if n is None else n
        alphabet = "abcXYZ019 _-<>&\"\\/\u00e9\u2028\u2029\U0001f600\ud800\u0000\n"
        return "".join(r.choice(alphabet) for _ in range(n))

    ENV_MUTATIONS = ["wrong JSON type", "huge string", "deep nesting", "other val_t",
                     "any value", "odd reply topic", "odd props", "missing keys",
                     "not an object", "edge numbers"]
    BYTE_MUTATIONS = ["truncated", "flipped bytes", "invalid UTF-8", "duplicate key", "escapes",
                      "padding"]

    # A character and how many bytes it may take once escaped.
    HUGE = [("A", 1), ("[", 1), ("<", 1), ("\\", 2), ("\"", 2), ("\u00e9", 6), ("\ud800", 6)]
    HUGE_BYTES = 200000  # the size of the message that once ended the adapter
    MAX_BYTES = HUGE_BYTES + 2000

    def huge_text(self, char=None, size=None):
        char, width = self.rng.choice(self.HUGE) if char is None else char
        size = self.rng.choice([4096, 65536, self.HUGE_BYTES]) if size is None else size
        return char * (size // width)

    def extremes(self):
        """The biggest messages the run sends, and a scan (threads of its own), first, so the
        warm-up meets them all."""
        yield ADAPTER_CMD, self.encode({"type": "cmd.system.sync", "serv": "vexo",
                                        "val_t": "null", "val": None})
        for char in self.HUGE:
            yield ADAPTER_CMD, self.encode({"type": "cmd.app.get_manifest", "serv": "vexo",
                                            "val_t": "string",
                                            "val": self.huge_text(char, self.HUGE_BYTES)})
        # The reply carries the uid as its "corid", each "<" written as \u003c: the biggest
        # message the adapter sends.
        yield ADAPTER_CMD, self.encode({"type": "cmd.app.get_state", "serv": "vexo",
                                        "val_t": "null", "val": None,
                                        "uid": "<" * self.HUGE_BYTES})
        for target in ("val", "players"):
            val = self.nested(100000)
            yield ADAPTER_CMD, self.encode({
                "type": "cmd.config.extended_set", "serv": "vexo", "val_t": "object",
                "val": val if target == "val" else {"players": [val]}})

    def scalar(self):
        r = self.rng
        return r.choice([None, True, False, 0, -1, 12.5, 1e300, -0.0, 2**63, -(2**63) - 1,
                         10**30, self.text(), "", "true", "12", "play", "POWER"])

    def nested(self, depth):
        """A placeholder for `depth` arrays and objects inside each other: Python's json cannot
        write them, so encode() puts their text in afterwards. The deepest are arrays only, so
        they stay within HUGE_BYTES."""
        opens, closes = [], []
        for _ in range(depth):
            if depth <= 5000 and self.rng.random() < 0.5:
                opens.append("[")
                closes.append("]")
            else:
                opens.append('{"k":')
                closes.append("}")
        inner = self.rng.choice(["", "1", '"x"'])
        if inner == "" and closes and closes[-1] == "}":
            inner = "null"
        self.raw.append("".join(opens) + inner + "".join(reversed(closes)))
        return f"\u0001raw{len(self.raw) - 1}\u0001"

    def any_value(self, depth=0):
        r = self.rng
        kind = r.random()
        if depth > 3 or kind < 0.5:
            return self.scalar()
        if kind < 0.75:
            return [self.any_value(depth + 1) for _ in range(r.randrange(4))]
        return {self.text(): self.any_value(depth + 1) for _ in range(r.randrange(4))}

    # -- well-formed commands -----------------------------------------------------------------
    def command(self):
        r = self.rng
        if r.random() < 0.45:
            type_ = r.choice(VEXO_TYPES)
            # A scan holds the router for the scan time: keep scans rare.
            while type_ == "cmd.system.sync" and r.random() < 0.97:
                type_ = r.choice(VEXO_TYPES)
            topic = ADAPTER_CMD
            serv = "vexo"
            val_t, val = self.vexo_value(type_)
        else:
            type_ = r.choice(MEDIA_TYPES)
            # A mode change that sends no key (nearly every mutated one) is still reported
            # 1 s later, even for a speaker that does not exist: keep those rarer too.
            while type_ == "cmd.playbackmode.set" and r.random() < 0.75:
                type_ = r.choice(MEDIA_TYPES)
            if type_ in WAITING_ON_LIVE:
                # The router drops "_0" from an address: that would be the live speaker too.
                device = r.choice(["FUZZ00000002", "FUZZ00000002_0", "", "x" * 300])
            else:
                device = r.choice([LIVE_ID, LIVE_ID, LIVE_ID + "_0", "FUZZ00000002", ""])
            topic = dev_cmd(device)
            serv = "media_player"
            val_t, val = self.media_value(type_)
        self.labels.append(type_)
        env = {"type": type_, "serv": serv, "val_t": val_t, "val": val, "tags": None,
               "props": {}, "ver": "1", "corid": "", "ctime": "2026-01-01T00:00:00Z",
               "uid": str(uuid.UUID(int=r.getrandbits(128)))}
        if r.random() < 0.5:
            env["resp_to"] = r.choice(["fuzz/reply", PROBE_TOPIC + "/x", "pt:j1/mt:rsp/rt:app"])
        return topic, env

    def vexo_value(self, type_):
        r = self.rng
        if type_ == "cmd.config.extended_set":
            players = r.choice([[], [LIVE_ID], [LIVE_ID, "nope", 5, None, {"a": [1]}],
                                [self.text() for _ in range(r.randrange(50))]])
            return "object", {"scan_sec": r.choice(SCAN_SECS), "players": players}
        if type_ == "cmd.log.set_level":
            return "string", r.choice(["debug", "INFO", "trace", "warning", "error", "loud", ""])
        if type_ == "cmd.app.get_manifest":
            return "string", r.choice(["manifest_state", "manifest", ""])
        if type_ == "cmd.thing.delete":
            return "str_map", {"address": r.choice([LIVE_ID, "nope", ""])}
        return "null", None

    def media_value(self, type_):
        r = self.rng
        if type_ == "cmd.playback.set":
            return "string", r.choice(["play", "pause", "toggle_play_pause", "next_track",
                                       "previous_track", "POWER", "stop", self.text()])
        if type_ == "cmd.volume.set":
            return "int", r.choice([0, 35, 100, -5, 150, 2**63 - 1])
        if type_ in ("cmd.mute.set", "cmd.standby.set"):
            return "bool", r.choice([True, False])
        if type_ == "cmd.playbackmode.set":
            return "bool_map", {"shuffle": r.choice([True, False]), "repeat": True}
        return "null", None

    # -- mutations ----------------------------------------------------------------------------
    def mutate_env(self, env):
        """Structural mutations; returns the envelope (possibly replaced by a non-object)."""
        r = self.rng
        op = r.randrange(10)
        self.labels.append(self.ENV_MUTATIONS[op])
        key = r.choice(["type", "serv", "val_t", "val", "props", "uid", "corid", "resp_to",
                        "tags", "ver", "src"])
        if op == 0:  # wrong JSON type
            env[key] = r.choice([5, None, [], {}, True, [env.get(key)], {"x": env.get(key)}])
        elif op == 1:  # a huge string
            env[key] = self.huge_text()
        elif op == 2:  # deep nesting
            depth = r.choice([63, 64, 65, 200, 5000, 100000])
            target = r.choice(["val", "val", "props", "players", "member"])
            if target == "players" and isinstance(env.get("val"), dict):
                env["val"]["players"] = [self.nested(depth)]
            elif target == "member":
                env["val"] = {"m": self.nested(depth)}
            elif target == "props":
                env["props"] = {"p": self.nested(depth)}
            else:
                env["val"] = self.nested(depth)
        elif op == 3:  # another value type for the value
            env["val_t"] = r.choice(VAL_TYPES)
        elif op == 4:  # any value
            env["val"] = self.any_value()
        elif op == 5:  # odd reply topic
            env["resp_to"] = r.choice(["", "#", "a/+/b", "/", "//", "a" * 70000, "x\u0000y",
                                       "t/\ud800", "t/\u00e9\U0001f600", self.text(30)])
        elif op == 6:  # props of every kind
            env["props"] = r.choice([None, [], "x", {"a": self.any_value(), "b": "\ud800"}])
        elif op == 7:  # missing keys
            for k in r.sample(list(env), r.randrange(1, 4)):
                env.pop(k, None)
        elif op == 8:  # not an object at all
            return r.choice([[env], "text", 5, None, []])
        else:  # numbers at the edges
            env["val"] = r.choice([1e308, -1e-320, 2**64, -(2**64), 0, -0])
        return env

    def encode(self, env):
        r = self.rng
        style = r.random()
        text = json.dumps(env, ensure_ascii=style < 0.5,
                          separators=(",", ":") if style < 0.8 else (" , ", " : "))
        for i, raw in enumerate(self.raw):
            # json.dumps writes the control characters as escapes.
            text = text.replace(f'"\\u0001raw{i}\\u0001"', raw)
        self.raw.clear()
        return text.encode("utf-8", errors="surrogatepass")

    def mutate_bytes(self, data):
        r = self.rng
        op = r.randrange(6)
        self.labels.append(self.BYTE_MUTATIONS[op])
        if op == 0 and data:  # truncated
            return data[:r.randrange(len(data))]
        if op == 1 and data:  # flipped bytes
            b = bytearray(data)
            for _ in range(r.randrange(1, 6)):
                b[r.randrange(len(b))] = r.choice(FLIP_BYTES)
            return bytes(b)
        if op == 2:  # invalid UTF-8 inside the strings
            return data.replace(b'":"', b'":"\xff\xc3(', r.randrange(1, 4))
        if op == 3:  # a duplicate key in front: the first occurrence counts
            return b'{"type":"cmd.app.get_state","val_t":"int","val":"x",' + data.lstrip(b"{")
        if op == 4:  # escapes where plain characters would do
            return data.replace(b"a", b"\\u0061").replace(b"_", b"\\u005f")
        return b" \n\t" + data + r.choice([b"", b" ", b"x", b"}", b"\x00"])

    def odd_topic(self, topic):
        r = self.rng
        return r.choice([
            topic + "/extra/levels",
            topic.replace("ad:1", "ad:"),
            topic.replace("pt:j1", "pt:j2"),
            topic.replace("rn:vexo", "rn:Vexo"),
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + "\u00e9" * 500,
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:/ad:",
            # The broker refuses more than 200 levels from any client.
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/" + "/".join(["x"] * 150),
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + "a" * 60000,
            "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1",
            "pt:j1/mt:cmd/rt:ad/rn:vexo/ad:1/",
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player",
            topic + "/x:y",
            "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/::::/ad:\U0001f600",
        ])

    def next(self):
        """One mutated message: (topic, payload bytes), no bigger than the extremes: the
        adapter keeps buffers as big as the biggest message it has read or sent (bounded by
        that size, so no leak), and the warm-up should have met them."""
        while True:
            self.labels.clear()
            topic, data = self.candidate()
            if len(data) <= self.MAX_BYTES:
                self.counts.update(self.labels)
                return topic, data

    def candidate(self):
        r = self.rng
        topic, env = self.command()
        for _ in range(r.choice([1, 1, 2, 3])):
            if not isinstance(env, dict):
                break
            env = self.mutate_env(env)
        data = self.encode(env)
        if r.random() < 0.4:
            data = self.mutate_bytes(data)
        if r.random() < 0.1:
            self.labels.append("odd topic")
            topic = self.odd_topic(topic)
        return topic, data


class Bus:
    """The fuzzer's own MQTT client: publishes raw payloads, collects replies to it."""

    def __init__(self, lab):
        import paho.mqtt.client as mqtt
        self.replies = queue.Queue()
        with labmod.netns(lab.hub):
            self.client = mqtt.Client(client_id=f"fuzz-{uuid.uuid4().hex[:8]}")
            self.client.username_pw_set(labmod.BROKER_USER, labmod.BROKER_PASSWORD)
            self.client.on_message = self._on_message
            self.client.max_queued_messages_set(0)
            self.client.connect("127.0.0.1", lab.broker_port)
            self.client.subscribe([(PROBE_TOPIC, 1), (dev_evt(LIVE_ID), 1)])
            self.client.loop_start()

    def _on_message(self, client, userdata, m):
        try:
            self.replies.put((m.topic, json.loads(m.payload)))
        except (ValueError, RecursionError):
            self.replies.put((m.topic, None))

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1)

    def send(self, topic, type_, serv, val_t, val):
        uid = str(uuid.uuid4())
        env = {"type": type_, "serv": serv, "val_t": val_t, "val": val, "props": {},
               "tags": None, "ver": "1", "uid": uid, "resp_to": PROBE_TOPIC}
        self.client.publish(topic, json.dumps(env), qos=1)
        return uid

    def request(self, topic, type_, serv, val_t, val, want_type, want_topic, timeout):
        uid = self.send(topic, type_, serv, val_t, val)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                t, env = self.replies.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if env and t == want_topic and env.get("corid") == uid and env.get("type") == want_type:
                return env
        return None

    def get_state(self, timeout=PROBE_TIMEOUT):
        return self.request(ADAPTER_CMD, "cmd.app.get_state", "vexo", "null", None,
                            "evt.app.manifest_report", PROBE_TOPIC, timeout)

    def volume_report(self, timeout=PROBE_TIMEOUT):
        return self.request(dev_cmd(LIVE_ID), "cmd.volume.get_report", "media_player", "null",
                            None, "evt.volume.report", dev_evt(LIVE_ID), timeout)

    def settle_config(self):
        """Back to a small configuration, so memory is compared in the same state."""
        self.request(ADAPTER_CMD, "cmd.config.extended_set", "vexo", "object",
                     {"scan_sec": "1", "players": [LIVE_ID]}, "evt.app.config_report",
                     PROBE_TOPIC, PROBE_TIMEOUT)
        self.send(ADAPTER_CMD, "cmd.log.set_level", "vexo", "string", "info")
        return self.get_state()

    def rescan(self):
        self.request(ADAPTER_CMD, "cmd.config.extended_set", "vexo", "object",
                     {"scan_sec": "3", "players": [LIVE_ID]}, "evt.app.config_report",
                     PROBE_TOPIC, PROBE_TIMEOUT)
        return self.request(ADAPTER_CMD, "cmd.system.sync", "vexo", "null", None,
                            "evt.pd7.response", PROBE_TOPIC, PROBE_TIMEOUT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start_lab(lab):
    lab.start_broker()
    speaker = lab.start_speaker(LIVE_ID, "Fuzz room")
    speaker.set_state(standby=False, play_status="PLAY_STATE")
    lab.announce([speaker])
    wd = lab.workdir(scan_sec="1", log_level="info", players=[LIVE_ID])
    # Known from the start, so the run need not wait for the start-up browse.
    info = speaker_info(lab, speaker)
    (wd / "data" / "state.xml").write_text(f"<States>{info}</States>")
    lab.start_adapter(wd)
    return speaker, wd


def speaker_info(lab, speaker):
    import urllib.request
    with labmod.netns(lab.lan):
        resp = urllib.request.urlopen(f"http://{speaker.ip}:8090/info", timeout=5)
    with resp:
        return resp.read().decode()


def run(lab, messages, seed, log=print):
    """Runs the fuzzer in `lab` (already up); returns the figures. Raises AssertionError."""
    speaker, wd = start_lab(lab)
    bus = Bus(lab)
    try:
        # Until the adapter has subscribed, requests are lost: ask again.
        assert any(bus.get_state(1) is not None for _ in range(20)), "adapter did not answer"
        fuzzer = Fuzzer(seed)
        warmup = min(1000, messages // 5)
        pid = lab.adapter.pid
        figures = {"seed": seed, "messages": 0, "crashes": 0, "bytes": 0, "probes": 0}
        started = time.monotonic()
        for topic, payload in fuzzer.extremes():
            bus.publish(topic, payload)
            figures["messages"] += 1
            figures["bytes"] += len(payload)
        while figures["messages"] < messages:
            for _ in range(min(BATCH, messages - figures["messages"])):
                topic, payload = fuzzer.next()
                bus.publish(topic, payload)
                figures["messages"] += 1
                figures["bytes"] += len(payload)
            if lab.adapter.poll() is not None:
                figures["crashes"] += 1
                raise AssertionError(f"adapter ended with {lab.adapter.returncode} after "
                                     f"{figures['messages']} messages (seed {seed})")
            if bus.get_state() is None:
                raise AssertionError(f"adapter stopped answering after {figures['messages']} "
                                     f"messages (seed {seed})")
            figures["probes"] += 1
            if figures["messages"] >= warmup and "rss_after_warmup_kib" not in figures:
                assert bus.settle_config() is not None
                figures["rss_after_warmup_kib"] = rss_kib(pid)
                log(f"warm-up of {warmup} messages done: VmRSS "
                    f"{figures['rss_after_warmup_kib']} kB")
            if figures["probes"] % 20 == 0:
                log(f"{figures['messages']} messages, {time.monotonic() - started:.0f} s, "
                    f"VmRSS {rss_kib(pid)} kB")
        assert bus.settle_config() is not None
        figures["rss_end_kib"] = rss_kib(pid)
        figures["seconds"] = round(time.monotonic() - started, 1)
        figures["rss_growth_kib"] = figures["rss_end_kib"] - figures["rss_after_warmup_kib"]

        # The app state is whatever the last factory reset left: only the answer counts.
        assert bus.get_state() is not None, "no answer to cmd.app.get_state"
        # A short scan of the run may have missed the speaker, and nothing is reported for a
        # speaker the adapter does not know: a scan long enough to find it comes first.
        assert bus.rescan() is not None, "no answer to cmd.system.sync"
        root = ET.parse(wd / "data" / "state.xml").getroot()
        assert LIVE_ID in (i.get("deviceID") for i in root.findall("info")), "speaker not found"
        volume = bus.volume_report()
        assert volume is not None, "no answer to cmd.volume.get_report"
        assert volume["val"] == speaker.state()["volume"], volume
        json.loads((wd / "data" / "config.json").read_text())
        assert lab.adapter.poll() is None
        text = lab.adapter_log()
        figures["exceptions_caught"] = text.count("CRASHED")
        figures["dropped_unread"] = text.count("Channel is not read")
        figures["unreadable_logged"] = text.count("Unreadable message")
        log(" ".join(f"{k}={v}" for k, v in figures.items()))
        log("messages by command type and mutation: " +
            ", ".join(f"{k} {v}" for k, v in sorted(fuzzer.counts.items())))
        assert figures["rss_growth_kib"] < MIB // 1024, figures
        return figures
    finally:
        bus.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for the network namespaces")
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    print(f"seed {seed}", flush=True)
    with tempfile.TemporaryDirectory(prefix="vexo-fuzz-") as tmp:
        lab = labmod.Lab(Path(tmp)).up()
        try:
            run(lab, args.messages, seed, log=lambda s: print(s, flush=True))
            status = 0
        except AssertionError as e:
            print(f"FAILED: {e}\n--- adapter log (end)\n{lab.adapter_log()[-4000:]}")
            status = 1
        finally:
            lab.down()
            if args.keep:
                shutil.copytree(tmp, args.keep, dirs_exist_ok=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
