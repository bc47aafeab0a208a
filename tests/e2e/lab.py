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
        self.lan_addresses = []

    # -- namespaces -------------------------------------------------------------------------
    def up(self):
        sh("ip", "netns", "add", self.hub)
        sh("ip", "netns", "add", self.lan)
        for ns in (self.hub, self.lan):
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        self._make_link()
        return self

    def _make_link(self):
        sh("ip", "link", "add", self.hub_if, "netns", self.hub, "type", "veth",
           "peer", "name", self.lan_if, "netns", self.lan)
        for ns, ifname, ip in ((self.hub, self.hub_if, self.hub_ip),
                               (self.lan, self.lan_if, self.lan_ip)):
            ex = ["ip", "netns", "exec", ns]
            sh(*ex, "ip", "addr", "add", f"{ip}/24", "dev", ifname)
            sh(*ex, "ip", "link", "set", "dev", ifname, "multicast", "on")
            sh(*ex, "ip", "link", "set", "dev", ifname, "up")
            sh(*ex, "ip", "route", "add", "224.0.0.0/4", "dev", ifname)
        for ip in self.lan_addresses:
            sh("ip", "netns", "exec", self.lan, "ip", "addr", "add", f"{ip}/24", "dev", self.lan_if)

    def remake_link(self):
        """The veth pair goes away and is made anew: interfaces of the same names and addresses,
        but new ones, on which no multicast group is joined yet."""
        sh("ip", "netns", "exec", self.hub, "ip", "link", "del", self.hub_if)
        self._make_link()

    def set_hub_multicast(self, on):
        """Turns multicast on the hub's interface on or off: off, the hub has no interface that
        an mDNS browse or listener can use."""
        sh("ip", "netns", "exec", self.hub, "ip", "link", "set", "dev", self.hub_if,
           "multicast", "on" if on else "off")

    def down(self):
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
        self.lan_addresses.append(ip)
        return ip

    def remove_address(self, ip):
        sh("ip", "netns", "exec", self.lan, "ip", "addr", "del", f"{ip}/24", "dev", self.lan_if)
        self.lan_addresses.remove(ip)

    # -- broker -----------------------------------------------------------------------------
    def start_broker(self, port=1883, nodelay=False):
        """Mosquitto on the hub's loopback; `nodelay` turns Nagle's algorithm off on its sockets."""
        conf_dir = self.tmp / "broker"
        conf_dir.mkdir(exist_ok=True)
        pw = conf_dir / "passwd"
        sh("mosquitto_passwd", "-b", "-c", str(pw), BROKER_USER, BROKER_PASSWORD)
        os.chmod(pw, 0o644)
        conf = conf_dir / "mosquitto.conf"
        # Started as root, Mosquitto would switch to its own user, which cannot read the test folder.
        conf.write_text(f"user root\nlistener {port} 127.0.0.1\nallow_anonymous false\n"
                        f"password_file {pw}\npersistence false\n"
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
        p = self.spawn(self.lan, [PYTHON, ANNOUNCE] + flags + [self.lan_ip] + services,
                       f"announce-{len(self.procs)}.log", stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        if "announced" not in line:
            raise RuntimeError(f"announcer failed: {p.log_path.read_text(errors='replace')}")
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

    def start_adapter(self, wd):
        self.adapter = self.spawn(self.hub, [ADAPTER, "-c", wd], "adapter.log")
        return self.adapter

    def adapter_log(self):
        return (self.tmp / "adapter.log").read_text(errors="replace")

    def hub_client(self):
        return HubClient(self)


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


class HubClient:
    """Plays the hub: publishes envelopes and collects what the adapter publishes."""

    def __init__(self, lab):
        import paho.mqtt.client as mqtt
        self.messages = queue.Queue()
        with netns(lab.hub):
            self.client = mqtt.Client(client_id=f"hub-{uuid.uuid4().hex[:8]}")
            self.client.username_pw_set(BROKER_USER, BROKER_PASSWORD)
            self.client.on_message = lambda c, u, m: self.messages.put(
                (m.topic, _decode(m.payload)))
            self.client.connect("127.0.0.1", lab.broker_port)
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
    except ValueError:
        return None


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")
