"""Announces simulated speakers over mDNS like real SoundTouch speakers do.

usage: announce.py BIND_IP NAME|IP|PORT|DEVICE_ID ...
Runs until terminated; prints "announced" once every service is registered.
"""

import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    bind_ip = sys.argv[1]
    zc = Zeroconf(interfaces=[bind_ip], ip_version=IPVersion.V4Only)
    infos = []
    for service in sys.argv[2:]:
        name, ip, port, device_id = service.split("|")
        info = ServiceInfo(
            "_soundtouch._tcp.local.",
            f"{name}._soundtouch._tcp.local.",
            addresses=[socket.inet_aton(ip)],
            port=int(port),
            properties={"DESCRIPTION": "SoundTouch", "MAC": device_id, "MANUFACTURER": "Speaker maker",
                        "MODEL": "SoundTouch"},
            server=f"{name.replace(' ', '-')}.local.",
        )
        zc.register_service(info, allow_name_change=True)
        infos.append(info)
    print("announced", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    for info in infos:
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
