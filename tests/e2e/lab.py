"""A throw-away network lab for end-to-end tests.

Two network namespaces joined by a veth pair with multicast on: "hub" holds the adapter and a
Mosquitto broker (on the namespace's own loopback), "lan" holds simulated speakers, each on an
address of its own, announced over mDNS by python3-zeroconf. Nothing is sent on the machine's
own interfaces. Everything is removed by Lab.down(), also when a test fails.
"""

import contextlib
import ctypes
import json
import os
import queue
import random
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VEXO_BUILD", ROOT / "build"))
ADAPTER = BUILD / "vexo-adapter"
SIM = Path(os.environ.get("VEXO_SIM", BUILD / "tools" / "speaker-sim" / "speaker-sim"))
ANNOUNCE = Path(__file__).with_name("announce.py")
PYTHON = "/usr/bin/python3"

UNIT_FILE = ROOT / "packaging" / "vexo-adapter.service"

BROKER_USER = "vexo"
BROKER_PASSWORD = "lab-secret"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


@contextlib.contextmanager
def netns(name):
    """Runs the block in namespace `name` (the calling thread only).

    Sockets made inside stay in that namespace after the block, so a client connected here
    can be used from anywhere; threads started inside inherit the namespace.
    """
    with open("/proc/thread-self/ns/net") as own, open(f"/run/netns/{name}") as target:
        if _libc.setns(target.fileno(), _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
        try:
            yield
        finally:
            if _libc.setns(own.fileno(), _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


def unit_environment():
    """The NAME=VALUE settings of the shipped unit's Environment= lines, to run the adapter with
    the environment it has on the hub."""
    out = []
    for line in UNIT_FILE.read_text().splitlines():
        if line.startswith("Environment="):
            out += shlex.split(line.split("=", 1)[1])
    return tuple(out)


def sh(*args):
    subprocess.run(list(args), check=True, capture_output=True, text=True)


class Lab:
    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.tag = f"{os.getpid() % 10000}{random.randrange(100, 1000)}"
        self.net = random.randrange(1, 250)
        self.hub = f"vx-hub-{self.tag}"
        self.lan = f"vx-lan-{self.tag}"
        self.hub_if = f"vxh{self.tag}"
        self.lan_if = f"vxl{self.tag}"
        self.hub_ip = f"10.213.{self.net}.1"
        self.lan_ip = f"10.213.{self.net}.2"
        self.procs = []
        self.next_host = 10
        # Speaker addresses on the lan side, live announcers and mDNS floods: what a re-made
        # link must restore, and what down() must stop.
        self.lan_addrs = []
        self.announcers = []
        self.floods = []

    # -- namespaces -------------------------------------------------------------------------
    def up(self):
        sh("ip", "netns", "add", self.hub)
        sh("ip", "netns", "add", self.lan)
        for ns in (self.hub, self.lan):
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        self._make_link()
        return self

    def _make_link(self):
        """The veth pair with both ends' addresses, multicast and multicast route."""
        sh("ip", "link", "add", self.hub_if, "netns", self.hub, "type", "veth",
           "peer", "name", self.lan_if, "netns", self.lan)
        for ns, ifname, ip in ((self.hub, self.hub_if, self.hub_ip),
                               (self.lan, self.lan_if, self.lan_ip)):
            ex = ["ip", "netns", "exec", ns]
            sh(*ex, "ip", "addr", "add", f"{ip}/24", "dev", ifname)
            sh(*ex, "ip", "link", "set", "dev", ifname, "multicast", "on")
            sh(*ex, "ip", "link", "set", "dev", ifname, "up")
            sh(*ex, "ip", "route", "add", "224.0.0.0/4", "dev", ifname)

    # -- the link between hub and lan --------------------------------------------------------
    def link_down(self):
        """Takes the hub's end of the veth pair down (as a hub whose network cable is pulled):
        the hub's routes through it go, its addresses and multicast memberships stay."""
        sh("ip", "netns", "exec", self.hub, "ip", "link", "set", "dev", self.hub_if, "down")

    def link_up(self):
        """Brings the hub's end up again, with the multicast route the kernel dropped with it."""
        ex = ["ip", "netns", "exec", self.hub]
        sh(*ex, "ip", "link", "set", "dev", self.hub_if, "up")
        sh(*ex, "ip", "route", "replace", "224.0.0.0/4", "dev", self.hub_if)

    def recreate_link(self, reannounce=True):
        """Deletes the veth pair from the hub's side and makes it again with the same names and
        addresses (the hub's interface comes back with a new index: sockets that joined the mDNS
        group on the old one hear nothing until they join again). The speakers' addresses come
        back on the lan side; simulators keep serving on them.

        The lan's mDNS announcers lose their group membership with the old interface: with
        reannounce (the default) each live one is restarted with its arguments (so it announces
        again, unless it was quiet). Returns {old announcer: new announcer}."""
        sh("ip", "netns", "exec", self.hub, "ip", "link", "del", self.hub_if)
        self._make_link()
        for ip in self.lan_addrs:
            sh("ip", "netns", "exec", self.lan, "ip", "addr", "add", f"{ip}/24", "dev",
               self.lan_if)
        replaced = {}
        if reannounce:
            for old in [p for p in self.announcers if p.poll() is None]:
                old.kill()
                old.wait(5)
                self.announcers.remove(old)
                replaced[old] = self._start_announcer(old.announce_args)
        return replaced

    def remake_link(self):
        """The veth pair goes away and is made anew: interfaces of the same names and addresses,
        but new ones, on which no multicast group is joined yet (announcers are left as they
        are)."""
        self.recreate_link(reannounce=False)

    def set_hub_multicast(self, on):
        """Turns multicast on the hub's interface on or off: off, the hub has no interface that
        an mDNS browse or listener can use."""
        sh("ip", "netns", "exec", self.hub, "ip", "link", "set", "dev", self.hub_if,
           "multicast", "on" if on else "off")

    def down(self):
        for flood in self.floods:
            flood.stop()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 5
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in (self.hub, self.lan):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def down_unbroken(self):
        """down() that a second Ctrl-C or a SIGTERM cannot cut short, leaving namespaces behind
        (main thread only)."""
        old = {sig: signal.signal(sig, signal.SIG_IGN) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            self.down()
        finally:
            for sig, handler in old.items():
                signal.signal(sig, handler)

    def spawn(self, ns, args, log_name, **kw):
        log = open(self.tmp / log_name, "wb")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + [str(a) for a in args],
                             stdout=kw.pop("stdout", log), stderr=log, **kw)
        p.log_path = self.tmp / log_name
        self.procs.append(p)
        return p

    def add_address(self):
        ip = f"10.213.{self.net}.{self.next_host}"
        self.next_host += 1
        sh("ip", "netns", "exec", self.lan, "ip", "addr", "add", f"{ip}/24", "dev", self.lan_if)
        self.lan_addrs.append(ip)
        return ip

    def remove_address(self, ip):
        sh("ip", "netns", "exec", self.lan, "ip", "addr", "del", f"{ip}/24", "dev", self.lan_if)
        if ip in self.lan_addrs:
            self.lan_addrs.remove(ip)

    # -- broker -----------------------------------------------------------------------------
    def start_broker(self, port=1883, nodelay=False, address="127.0.0.1", persist=False):
        """Mosquitto on the hub's loopback; `nodelay` turns Nagle's algorithm off on its sockets.
        `address` 0.0.0.0 also serves the hub namespace's other interfaces (a VM on a bridge).
        `persist` keeps the sessions of clients without a clean session (their subscriptions and
        the messages queued for them) in the broker folder across a stop and a start, as a hub's
        broker does."""
        conf_dir = self.tmp / "broker"
        conf_dir.mkdir(exist_ok=True)
        pw = conf_dir / "passwd"
        sh("mosquitto_passwd", "-b", "-c", str(pw), BROKER_USER, BROKER_PASSWORD)
        os.chmod(pw, 0o644)
        conf = conf_dir / "mosquitto.conf"
        # Started as root, Mosquitto would switch to its own user, which cannot read the test folder.
        conf.write_text(f"user root\nlistener {port} {address}\nallow_anonymous false\n"
                        f"password_file {pw}\n"
                        + (f"persistence true\npersistence_location {conf_dir}/\n" if persist
                           else "persistence false\n")
                        + ("set_tcp_nodelay true\n" if nodelay else ""))
        self.broker_port = port
        self.broker = self.spawn(self.hub, ["mosquitto", "-c", conf], "broker.log")
        wait_for(lambda: self._port_open(self.hub, "127.0.0.1", port), 10, "broker listening")
        return self.broker

    def stop_broker(self):
        self.broker.terminate()
        self.broker.wait(5)

    def _port_open(self, ns, host, port):
        with netns(ns):
            s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    # -- speakers ---------------------------------------------------------------------------
    def start_speaker(self, device_id, name, **opts):
        ip = self.add_address()
        args = [SIM, "--address", ip, "--port", "8090", "--device-id", device_id, "--name", name]
        for k, v in opts.items():
            flag = f"--{k.replace('_', '-')}"
            # True gives a bare flag (no_push=True -> --no-push).
            args += [flag] if v is True else [flag, v]
        p = self.spawn(self.lan, args, f"speaker-{device_id}-{ip}.log", stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        if "listening" not in line:
            raise RuntimeError(f"speaker-sim did not start: {line!r} "
                               f"{p.log_path.read_text(errors='replace')}")
        return Speaker(self, ip, device_id, name, p)

    def announce(self, speakers, name_suffix="", quiet=False, same_name=False):
        """Announces the speakers over mDNS from the lan namespace until the lab goes down.

        quiet: no announcement is sent, only questions are answered (a browse finds them).
        same_name: the names are kept even when someone else announces them already.
        """
        services = [f"{s.name}{name_suffix}|{s.ip}|8090|{s.device_id}" for s in speakers]
        flags = (["--quiet"] if quiet else []) + (["--same-name"] if same_name else [])
        return self._start_announcer(flags + [self.lan_ip] + services)

    def _start_announcer(self, args):
        p = self.spawn(self.lan, [PYTHON, ANNOUNCE] + args,
                       f"announce-{len(self.procs)}.log", stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        if "announced" not in line:
            raise RuntimeError(f"announcer failed: {p.log_path.read_text(errors='replace')}")
        p.announce_args = args
        self.announcers.append(p)
        return p

    def unplug(self, speaker, announcer):
        """The speaker loses power: it and its announcer end without a word (no mDNS goodbye)
        and its address goes silent (nothing answers there, not even a refusal)."""
        for p in (speaker.proc, announcer):
            p.kill()
            p.wait(5)
        self.remove_address(speaker.ip)

    def move_speaker(self, speaker, announcer, quiet=False):
        """The speaker comes back at a new address, as after a new DHCP lease: the old address
        goes silent, a speaker with the same device id serves the new one and is announced there
        (answering questions only, with quiet). Returns the new Speaker and its announcer."""
        self.unplug(speaker, announcer)
        moved = self.start_speaker(speaker.device_id, speaker.name)
        return moved, self.announce([moved], quiet=quiet)

    def swap_addresses(self, a, b, announcer=None, quiet=False, timeout=10):
        """Two running speakers swap addresses, as when their DHCP leases cross: each simulator
        keeps its state and serves on the other's address (HTTP and push channel), so that a
        client still using an old address meets the other speaker there. `a` and `b` get their
        new `ip`.

        announcer: None leaves mDNS alone (whatever announced them keeps announcing the old
        addresses); otherwise the announcer process(es) of a and b (one, or a list) end without
        a goodbye and a new announcer announces both at their new addresses (quiet: it answers
        questions only, sends no announcement). Returns the new announcer, or None."""
        if announcer is not None:
            for p in ([announcer] if isinstance(announcer, subprocess.Popen) else announcer):
                if p.poll() is None:
                    p.kill()
                    p.wait(5)
        ip_a, ip_b = a.ip, b.ip
        # Each gives its address up before binding the other's, retrying while it is taken.
        a._call("POST", "/_sim/address", {"address": ip_b, "timeout_ms": int(timeout * 1000)})
        b._call("POST", "/_sim/address", {"address": ip_a, "timeout_ms": int(timeout * 1000)})
        a.ip, b.ip = ip_b, ip_a
        for s in (a, b):
            wait_for(s._serving, timeout + 2, f"{s.device_id} serving at {s.ip}")
        if announcer is None:
            return None
        return self.announce([a, b], quiet=quiet)

    def mdns_flood(self, seconds, rate=200, kinds=("announce", "query", "garbage"), names=None,
                   addresses=None, source_ip=None):
        """Floods the lab's lan with mDNS packets for `seconds`, in the background: `rate`
        packets a second to 224.0.0.251:5353 from port 5353 of the lan namespace (of
        `source_ip`, an address of the lan side, or the lan's own). The socket is made inside
        the namespace, so nothing leaves it. Kinds, taken in turn:
          "announce"  unsolicited answers for _soundtouch._tcp: PTR, SRV, TXT and A records of
                      made-up speakers (`names`, default Flood-NNNN) at `addresses` (default:
                      unused addresses of the lab's subnet, where nothing answers)
          "goodbye"   the same records with TTL 0
          "query"     questions for _soundtouch._tcp (the announcers answer each)
          "garbage"   random bytes, 12 to 512 of them
          "malformed" DNS headers that promise records that are not there, and a name whose
                      compression pointer points at itself
        Returns the MdnsFlood: wait() until done, stop(), `sent` packets so far."""
        flood = MdnsFlood(self, seconds, rate, kinds, names, addresses, source_ip)
        self.floods.append(flood)
        return flood

    # -- adapter ----------------------------------------------------------------------------
    def workdir(self, **config):
        wd = self.tmp / "work"
        (wd / "data").mkdir(parents=True, exist_ok=True)
        shutil.copytree(ROOT / "defaults", wd / "defaults", dirs_exist_ok=True)
        cfg = json.loads((ROOT / "defaults" / "config.json").read_text())
        cfg.update({"mqtt_server_uri": f"tcp://127.0.0.1:{self.broker_port}",
                    "mqtt_server_username": BROKER_USER,
                    "mqtt_server_password": BROKER_PASSWORD,
                    "log_level": "debug"})
        cfg.update(config)
        (wd / "data" / "config.json").write_text(json.dumps(cfg))
        return wd

    def start_adapter(self, wd, env=()):
        """`env`: NAME=VALUE settings for the adapter's environment, as a unit's Environment=."""
        args = ["env", *env] if env else []
        self.adapter = self.spawn(self.hub, args + [ADAPTER, "-c", wd], "adapter.log")
        return self.adapter

    def adapter_log(self):
        return (self.tmp / "adapter.log").read_text(errors="replace")

    def hub_client(self, host="127.0.0.1", client_id=None, clean_session=True):
        return HubClient(self, host, client_id, clean_session)


class Speaker:
    def __init__(self, lab, ip, device_id, name, proc=None):
        self.lab, self.ip, self.device_id, self.name = lab, ip, device_id, name
        self.proc = proc

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://{self.ip}:8090{path}", data=data, method=method)
        with netns(self.lab.lan):
            resp = urllib.request.urlopen(req, timeout=5)
        with resp:
            text = resp.read().decode()
        return json.loads(text) if text else None

    def state(self):
        return self._call("GET", "/_sim/state")

    def set_state(self, **state):
        return self._call("POST", "/_sim/state", state)

    def fault(self, **fault):
        return self._call("POST", "/_sim/fault", fault)

    def clear_requests(self):
        return self._call("POST", "/_sim/clear_requests", {})

    def push(self, **controls):
        """The push channel's controls: drop=True, refuse=True/False, send="malformed", ..."""
        return self._call("POST", "/_sim/push", controls)

    def push_state(self):
        return self._call("GET", "/_sim/push")

    def hostile(self, kind=None, **args):
        """Turns the speaker hostile (POST /_sim/hostile, see tools/speaker-sim/speaker_sim.h);
        returns the modes on and counters. A mode stays on until hostile(kind=K, on=False) or
        calm(). Push channel, sent at once to every open connection (or, with on_connect=True,
        to every new one right after its banner, until turned off):
          oversize            bytes=N or kib=N (65), fragments=F (1): a well-formed message
          malformed           frame="bad_opcode" | "reserved_bits" (default) | "masked" |
                              "truncated" | "long_control" | "fragmented_control" |
                              "stray_continuation" | "interleaved_text" | "huge_length";
                              close=True ends the connection after it (no close frame)
          invalid_utf8        variant="bytes" (default) | "overlong" | "surrogate" | "cut" |
                              "split" (valid: a character split across two frames)
          bad_xml             variant="unclosed" (default) | "not_xml" | "empty" | "two_roots"
                              | "bad_entity" | "entity_bomb" | "deep_nesting" (depth=N)
          empty_volume_flood  count=N (1000): one frame of N empty <volumeUpdated/>
          drop                rst=True for a reset instead of an orderly end
        Push channel modes:
          ping_flood          payload_bytes=N (16), interval_ms=T (0: as fast as taken);
                              nothing is read from the client meanwhile
          trickle             bytes=N (1), interval_ms=T (100): all output, handshake too
        HTTP modes:
          other_device        device_id=D ("OTHER0000001"), paths=[...] (["/now_playing",
                              "/volume"]), push=True: those answers (frames) carry D
          http_hang           ms=T (0: until turned off): requests accepted, not answered"""
        body = dict(args)
        if kind is not None:
            body["kind"] = kind
        return self._call("POST", "/_sim/hostile", body)

    def hostile_state(self):
        """The hostile modes on, pings_sent, hung, hang_overflow, other_device_answers."""
        return self._call("GET", "/_sim/hostile")

    def calm(self):
        """Ends every hostile mode."""
        return self.hostile(clear=True)

    def move_to(self, ip, timeout=10):
        """The simulator moves to `ip` (an address of the lan side, see Lab.add_address),
        keeping its state; returns once it serves there. Nothing changes in mDNS."""
        self._call("POST", "/_sim/address", {"address": ip, "timeout_ms": int(timeout * 1000)})
        self.ip = ip
        wait_for(self._serving, timeout + 2, f"{self.device_id} serving at {ip}")

    def _serving(self):
        try:
            state = self.state()
        except OSError:
            return False
        return state["device_id"] == self.device_id and not state["moving"]


class HubClient:
    """Plays the hub: publishes envelopes and collects what the adapter publishes. With a
    `client_id` and clean_session=False it resumes the broker's session of that id, and receives
    first what was queued for it while it was away."""

    def __init__(self, lab, host="127.0.0.1", client_id=None, clean_session=True):
        import paho.mqtt.client as mqtt
        self.messages = queue.Queue()
        with netns(lab.hub):
            self.client = mqtt.Client(client_id=client_id or f"hub-{uuid.uuid4().hex[:8]}",
                                      clean_session=clean_session)
            self.client.username_pw_set(BROKER_USER, BROKER_PASSWORD)
            self.client.on_message = lambda c, u, m: self.messages.put(
                (m.topic, _decode(m.payload)))
            self.client.connect(host, lab.broker_port)
            self.client.subscribe("#", qos=1)
            self.client.loop_start()
        time.sleep(0.3)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    @staticmethod
    def envelope(type_, serv, val_t="null", val=None, resp_to=None, uid=None):
        env = {"type": type_, "serv": serv, "val_t": val_t, "val": val, "tags": None,
               "props": None, "ver": "1", "corid": "", "ctime": "2026-01-01T00:00:00Z",
               "uid": uid or str(uuid.uuid4())}
        if resp_to:
            env["resp_to"] = resp_to
        return json.dumps(env)

    def send(self, topic, type_, serv, val_t, val, resp_to=None, uid=None):
        uid = uid or str(uuid.uuid4())
        self.client.publish(topic, self.envelope(type_, serv, val_t, val, resp_to, uid), qos=1)
        return uid

    def expect(self, pred, timeout=10.0, what="message"):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                topic, env = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append((topic, env))
            if env is not None and pred(topic, env):
                return topic, env
        raise AssertionError(f"no {what} within {timeout}s; saw {seen!r}")

    def drain(self, seconds):
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            try:
                out.append(self.messages.get(timeout=left))
            except queue.Empty:
                return out


class QueryCounter:
    """Notes when the hub asks over mDNS for _soundtouch._tcp, as the lan hears it.

    Its socket is bound to the mDNS group itself, so it takes none of the unicast datagrams
    meant for the announcers beside it.
    """

    def __init__(self, lab):
        self.hub_ip = lab.hub_ip
        with netns(lab.lan):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("224.0.0.251", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton("224.0.0.251") + socket.inet_aton(lab.lan_ip))
        self.sock.settimeout(0.2)
        self.times = []
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            try:
                data, (src, _) = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if src == self.hub_ip and _asks_for_speakers(data):
                with self._lock:
                    self.times.append(time.monotonic())

    def queries(self):
        with self._lock:
            return list(self.times)

    def bursts(self, gap=8.0):
        """The queries grouped into browses: a browse asks again within seconds."""
        out = []
        for t in self.queries():
            if out and t - out[-1][-1] < gap:
                out[-1].append(t)
            else:
                out.append([t])
        return out

    def close(self):
        self._done.set()
        self._thread.join()
        self.sock.close()


class MdnsFlood:
    """mDNS packets sent from the lab's lan namespace in the background (see Lab.mdns_flood)."""

    KINDS = ("announce", "goodbye", "query", "garbage", "malformed")

    def __init__(self, lab, seconds, rate, kinds, names, addresses, source_ip):
        unknown = set(kinds) - set(self.KINDS)
        if unknown or not kinds:
            raise ValueError(f"mDNS flood kinds: {sorted(unknown)} not in {self.KINDS}")
        if not os.path.exists(f"/run/netns/{lab.lan}"):
            raise RuntimeError(f"no namespace {lab.lan}: the flood is sent inside it only")
        self.kinds, self.rate = list(kinds), max(1, rate)
        subnet = lab.lan_ip.rsplit(".", 1)[0]
        self.names = list(names) if names else [f"Flood-{i:04d}" for i in range(256)]
        self.addresses = (list(addresses) if addresses
                          else [f"{subnet}.{h}" for h in range(200, 255)])
        self.sent = 0
        self._rng = random.Random(f"{lab.tag}-{seconds}-{rate}")
        # Made inside the lan namespace: every packet leaves through the lab's veth and nowhere
        # else. Bound to the group itself (as QueryCounter), it takes none of the unicast
        # datagrams meant for the announcers beside it, and sends from port 5353 as responders do.
        with netns(lab.lan):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("224.0.0.251", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                             socket.inet_aton(source_ip or lab.lan_ip))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self._done = threading.Event()
        self._deadline = time.monotonic() + seconds
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def wait(self, timeout=None):
        """Blocks until the flood's time is over (or `timeout` seconds)."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._done.set()
        self._thread.join()
        self.sock.close()

    def _run(self):
        # Packets go out in small bursts every 10 ms, `rate` a second in all.
        due = 0.0
        start = time.monotonic()
        while not self._done.is_set() and time.monotonic() < self._deadline:
            due = (time.monotonic() - start) * self.rate
            while self.sent < due:
                kind = self.kinds[self.sent % len(self.kinds)]
                try:
                    self.sock.sendto(self._packet(kind), ("224.0.0.251", 5353))
                except OSError:
                    pass  # a full queue or a link that is down: the flood goes on
                self.sent += 1
            self._done.wait(0.01)

    def _packet(self, kind):
        rng = self._rng
        if kind == "garbage":
            return bytes(rng.randrange(256) for _ in range(rng.randrange(12, 513)))
        if kind == "query":
            return (b"\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                    + _dns_encode("_soundtouch._tcp.local") + b"\x00\x0c\x00\x01")
        if kind == "malformed":
            if rng.randrange(2):
                # Promises 100 answers and 100 additionals, carries none.
                return b"\x00\x00\x84\x00\x00\x00\x00\x64\x00\x00\x00\x64"
            # One answer whose name is a pointer to itself (offset 12).
            return (b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00\xc0\x0c"
                    b"\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x02\xc0\x0c")
        name = rng.choice(self.names)
        ip = rng.choice(self.addresses)
        ttl = 0 if kind == "goodbye" else 4500
        device_id = f"F1{rng.randrange(16 ** 10):010X}"
        service = f"{name}._soundtouch._tcp.local"
        host = f"{name.replace(' ', '-')}.local"
        txt = b"".join(bytes([len(t)]) + t for t in
                       (f"MAC={device_id}".encode(), b"MODEL=SoundTouch",
                        b"MANUFACTURER=Speaker maker", b"DESCRIPTION=SoundTouch"))
        srv = b"\x00\x00\x00\x00" + (8090).to_bytes(2, "big") + _dns_encode(host)
        records = [(_dns_encode("_soundtouch._tcp.local"), 12, _dns_encode(service)),
                   (_dns_encode(service), 33, srv),
                   (_dns_encode(service), 16, txt),
                   (_dns_encode(host), 1, socket.inet_aton(ip))]
        out = (b"\x00\x00\x84\x00\x00\x00" + len(records).to_bytes(2, "big")
               + b"\x00\x00\x00\x00")
        for rname, rtype, rdata in records:
            # Cache-flush bit on the unique records, as responders set it.
            rclass = 1 if rtype == 12 else 0x8001
            out += (rname + rtype.to_bytes(2, "big") + rclass.to_bytes(2, "big")
                    + ttl.to_bytes(4, "big") + len(rdata).to_bytes(2, "big") + rdata)
        return out


def _dns_encode(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00"


def _dns_name(data, pos):
    labels = []
    for _ in range(128):
        n = data[pos]
        if n & 0xC0 == 0xC0:
            name, _ = _dns_name(data, ((n & 0x3F) << 8) | data[pos + 1])
            return ".".join(labels + [name] if name else labels), pos + 2
        pos += 1
        if n == 0:
            break
        labels.append(data[pos:pos + n].decode(errors="replace"))
        pos += n
    return ".".join(labels), pos


def _asks_for_speakers(data):
    """True for a DNS query with a PTR question for _soundtouch._tcp.local."""
    try:
        if len(data) < 12 or data[2] & 0x80:
            return False
        pos = 12
        for _ in range(int.from_bytes(data[4:6], "big")):
            name, pos = _dns_name(data, pos)
            qtype = int.from_bytes(data[pos:pos + 2], "big")
            pos += 4
            if name.lower() == "_soundtouch._tcp.local" and qtype == 12:
                return True
    except (IndexError, RecursionError):
        pass
    return False


def _decode(payload):
    try:
        return json.loads(payload)
    except (ValueError, RecursionError):  # deep nesting, as the bus fuzzer sends
        return None


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")
