"""The lab's helpers for hostile networks do what they say, without the adapter: two speakers
swap addresses, a speaker turns hostile and calm again, an mDNS flood reaches the hub's side of
the lab, and the link between hub and lan goes down, comes up and is made again."""

import json
import socket
import subprocess
import time
import urllib.request

from lab import netns, wait_for


def hub_get(lab, ip, path, timeout=3):
    """GET from the hub's namespace, as the adapter would; None when nothing answers."""
    with netns(lab.hub):
        req = urllib.request.Request(f"http://{ip}:8090{path}")
        try:
            resp = urllib.request.urlopen(req, timeout=timeout)
        except OSError:
            return None
    with resp:
        return resp.read().decode()


def hub_device_id(lab, ip):
    body = hub_get(lab, ip, "/info")
    if body is None:
        return None
    at = body.index('deviceID="') + 10
    return body[at:body.index('"', at)]


def test_two_speakers_swap_addresses_keeping_their_state(lab):
    a = lab.start_speaker("AAAAAAAAAAA1", "Kitchen")
    b = lab.start_speaker("BBBBBBBBBBB2", "Office")
    a.set_state(volume=11)
    announcer = lab.announce([a, b])
    ip_a, ip_b = a.ip, b.ip
    new = lab.swap_addresses(a, b, announcer, quiet=True)
    assert (a.ip, b.ip) == (ip_b, ip_a)
    assert hub_device_id(lab, ip_a) == "BBBBBBBBBBB2"
    assert hub_device_id(lab, ip_b) == "AAAAAAAAAAA1"
    assert a.state()["volume"] == 11
    assert a.push_state()["listening"]
    assert announcer.poll() is not None and new.poll() is None
    # Without an announcer nothing in mDNS changes; the swap back works the same.
    assert lab.swap_addresses(a, b) is None
    assert hub_device_id(lab, ip_a) == "AAAAAAAAAAA1"


def test_a_speaker_turns_hostile_and_calm_again(lab):
    s = lab.start_speaker("AAAAAAAAAAA1", "Kitchen")
    state = s.hostile(kind="other_device", device_id="B00000000002")
    assert state["modes"]["other_device"]["device_id"] == "B00000000002"
    assert 'deviceID="B00000000002"' in hub_get(lab, s.ip, "/volume")
    assert hub_device_id(lab, s.ip) == "AAAAAAAAAAA1"
    s.hostile(kind="http_hang")
    assert hub_get(lab, s.ip, "/volume", timeout=0.5) is None
    assert s.calm()["modes"] == {}
    assert 'deviceID="AAAAAAAAAAA1"' in hub_get(lab, s.ip, "/volume")
    assert s.hostile_state()["hung"] == 0


def test_an_mdns_flood_reaches_the_hub_through_the_lab(lab):
    with netns(lab.hub):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("224.0.0.251", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("224.0.0.251") + socket.inet_aton(lab.hub_ip))
    sock.settimeout(0.2)
    flood = lab.mdns_flood(1.0, rate=300, kinds=("announce", "query", "garbage", "malformed",
                                                 "goodbye"))
    got = 0
    deadline = time.monotonic() + 3
    try:
        while time.monotonic() < deadline:
            try:
                _, (src, port) = sock.recvfrom(65536)
            except socket.timeout:
                if not flood.wait(0):
                    continue
                break
            if src == lab.lan_ip and port == 5353:
                got += 1
    finally:
        sock.close()
    assert flood.wait(5)
    assert 200 <= flood.sent <= 400
    assert got >= flood.sent // 2, (got, flood.sent)


def test_the_hub_link_goes_down_comes_up_and_is_made_again(lab):
    s = lab.start_speaker("AAAAAAAAAAA1", "Kitchen")
    announcer = lab.announce([s])
    assert hub_device_id(lab, s.ip) == "AAAAAAAAAAA1"
    lab.link_down()
    assert hub_get(lab, s.ip, "/info", timeout=1) is None
    lab.link_up()
    wait_for(lambda: hub_device_id(lab, s.ip) == "AAAAAAAAAAA1", 10, "the speaker after up")

    replaced = lab.recreate_link()
    assert list(replaced) == [announcer] and replaced[announcer].poll() is None
    wait_for(lambda: hub_device_id(lab, s.ip) == "AAAAAAAAAAA1", 10, "the speaker after re-made")
    routes = json.loads(subprocess.run(["ip", "netns", "exec", lab.hub, "ip", "-j", "route"],
                                       capture_output=True, text=True, check=True).stdout)
    assert any(r.get("dst") == "224.0.0.0/4" for r in routes), routes
    # The simulator keeps its push channel on the address that came back.
    assert s.push_state()["listening"]
