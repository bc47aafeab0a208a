"""Announces simulated speakers over mDNS like real SoundTouch speakers do.

usage: announce.py [--quiet] [--same-name] BIND_IP NAME|IP|PORT|DEVICE_ID ...
Runs until terminated; prints "announced" once every service is registered.
--quiet     answers questions but sends no announcement: only a browse finds the speakers.
--same-name keeps each NAME even when another responder already uses it (as a spoofer would).
"""

import argparse
import asyncio
import signal
import socket
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


async def _add_quietly(zc, info):
    await zc.async_wait_for_start()
    zc.registry.async_add(info)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--same-name", action="store_true")
    parser.add_argument("bind_ip")
    parser.add_argument("services", nargs="+")
    args = parser.parse_args()
    zc = Zeroconf(interfaces=[args.bind_ip], ip_version=IPVersion.V4Only)
    infos = []
    for service in args.services:
        name, ip, port, device_id = service.split("|")
        info = ServiceInfo(
            "_soundtouch._tcp.local.",
            f"{name}._soundtouch._tcp.local.",
            addresses=[socket.inet_aton(ip)],
            port=int(port),
            properties={"DESCRIPTION": "SoundTouch", "MAC": device_id,
                        "MANUFACTURER": "Speaker maker", "MODEL": "SoundTouch"},
            server=f"{name.replace(' ', '-')}.local.",
        )
        if args.quiet:
            asyncio.run_coroutine_threadsafe(_add_quietly(zc, info), zc.loop).result(10)
        else:
            zc.register_service(info, allow_name_change=not args.same_name,
                                cooperating_responders=args.same_name)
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
