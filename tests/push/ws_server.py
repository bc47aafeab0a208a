"""An independent WebSocket server (Debian's python3-websockets) for the push client to talk to,
so that a misreading of RFC 6455 shared by the client and the simulated speaker (both built on
src/push/frame.cpp) cannot hide.

Prints "port N" once it listens on 127.0.0.1, then one JSON line per thing it saw. Each
connection gets the next scenario: "messages" (texts of every length form, a fragmented one, a
ping that must be answered, a close with a code), "oversize" (one message over the client's
64 KiB bound, which the client must close with 1009), then "idle". Runs until killed.
"""

import asyncio
import itertools
import json

import websockets

SIZES = [0, 1, 125, 126, 127, 65535, 65536]
COUNTER = itertools.count()


def say(**fields):
    print(json.dumps(fields), flush=True)


def text(n):
    """n characters that tell where they were cut: "n:" then the alphabet over and over."""
    head = f"{n}:"
    return (head + "abcdefghijklmnopqrstuvwxyz" * (n // 26 + 1))[:n]


async def messages(ws):
    for n in SIZES:
        await ws.send(text(n))
    await ws.send(["<frag", "mented ", "message/>"])
    waiter = await ws.ping(b"are you there")
    await asyncio.wait_for(waiter, 5)
    say(event="pong")
    await ws.send("after the ping")
    await ws.close(code=4001, reason="going away for a test")
    say(event="closed", code=ws.close_code)


async def oversize(ws):
    await ws.send("o" * (64 * 1024 + 1))
    await ws.wait_closed()
    say(event="closed", code=ws.close_code)


async def idle(ws):
    await ws.wait_closed()


async def handler(ws, path=None):
    scenario = [messages, oversize, idle][min(next(COUNTER), 2)]
    say(event="connected", scenario=scenario.__name__, protocol=ws.subprotocol,
        agent=ws.request_headers.get("User-Agent"))
    await scenario(ws)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["gabbo"],
                                ping_interval=None, compression=None,
                                max_size=1 << 20) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
