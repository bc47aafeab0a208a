"""A real mDNS responder for the browser's live tests (python3-zeroconf).

Usage: zeroconf_responder.py [--delay-ms N] ADDRESS NAME [NAME ...]
Announces each NAME as a _soundtouch._tcp instance on port 8090 at ADDRESS, with TXT records
MAC and MODEL, then prints "ready". Each line "announce" on standard input announces every
instance again and prints "announced". End of input withdraws the instances and exits.
With --delay-ms, every answer to a query leaves N ms later than zeroconf would send it
(announcements are not delayed), so that tests know in which order several responders answer.
Meant to run inside a test network namespace only.
"""

import argparse
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE = "_soundtouch._tcp.local."


def delay_answers(zc: Zeroconf, seconds: float, announcing: list) -> None:
    """Sends every packet late while announcing[0] is false.

    Everything zeroconf sends goes through async_send on its event loop, answers and
    announcements alike; the main thread sets announcing[0] around its own announcements.
    """
    send = zc.async_send

    def later(*args, **kwargs):
        if announcing[0]:
            send(*args, **kwargs)
            return
        zc.loop.call_later(seconds, lambda: send(*args, **kwargs))

    zc.async_send = later


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("address")
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    announcing = [True]
    if args.delay_ms > 0:
        delay_answers(zc, args.delay_ms / 1000.0, announcing)
    infos = []
    for i, name in enumerate(args.names):
        host = "SoundTouch-" + name.replace(" ", "-") + ".local."
        infos.append(
            ServiceInfo(
                SERVICE,
                name + "." + SERVICE,
                port=8090,
                properties={"MAC": "A0F6FD00000%d" % i, "MODEL": "SoundTouch 10"},
                server=host,
                addresses=[socket.inet_aton(args.address)],
            )
        )
    try:
        for info in infos:
            zc.register_service(info)
        announcing[0] = False
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() == "announce":
                announcing[0] = True
                for info in infos:
                    zc.update_service(info)
                announcing[0] = False
                print("announced", flush=True)
    finally:
        announcing[0] = True
        zc.unregister_all_services()
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
