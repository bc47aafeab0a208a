"""A real mDNS responder for the browser's live tests (python3-zeroconf).

Usage: zeroconf_responder.py ADDRESS NAME [NAME ...]
Announces each NAME as a _soundtouch._tcp instance on port 8090 at ADDRESS, with TXT records
MAC and MODEL, then prints "ready". Each line "announce" on standard input announces every
instance again and prints "announced". End of input withdraws the instances and exits.
Meant to run inside a test network namespace only.
"""

import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE = "_soundtouch._tcp.local."


def main() -> int:
    address, names = sys.argv[1], sys.argv[2:]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = []
    for i, name in enumerate(names):
        host = "SoundTouch-" + name.replace(" ", "-") + ".local."
        infos.append(
            ServiceInfo(
                SERVICE,
                name + "." + SERVICE,
                port=8090,
                properties={"MAC": "A0F6FD00000%d" % i, "MODEL": "SoundTouch 10"},
                server=host,
                addresses=[socket.inet_aton(address)],
            )
        )
    try:
        for info in infos:
            zc.register_service(info)
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() == "announce":
                for info in infos:
                    zc.update_service(info)
                print("announced", flush=True)
    finally:
        zc.unregister_all_services()
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
