"""Many WebSocket clients of one protocol, for the server's connection bound
(Debian's /usr/bin/python3 with python3-websockets).

Usage: wsFlood.py URL PROTOCOL COUNT LIMIT [authorize]

Opens COUNT connections one after the other; with "authorize", each sends
the authorization message with a token read from a line of stdin once it is
open. The server is expected to keep the first LIMIT and refuse the rest
right after their handshake: prints "refused <code> <reason>" for each
connection past LIMIT once it is closed, then "open <n>" with the number of
the first LIMIT still open. Commands on stdin: "drop" closes one open
connection ("dropped"), "more" opens one more ("connected": whether the
server kept it, its count tells), "status" prints "status <open> <closed>"
for the connections kept: how many are open, and how many the server closed
with 1013 ("try again later"). Ends when stdin closes.
"""
import asyncio
import json
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def connect(url, protocol):
    return await websockets.connect(url, subprotocols=[protocol], ping_interval=None, open_timeout=60)


async def authorize(ws, token):
    try:
        await ws.send(json.dumps({"authorization": token}))
        await ws.recv()
    except websockets.ConnectionClosed:
        pass  # refused: reported below


async def main():
    url, protocol, count, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    tokens = len(sys.argv) > 5 and sys.argv[5] == "authorize"
    loop = asyncio.get_running_loop()
    clients = []
    for _ in range(count):
        ws = await connect(url, protocol)
        if tokens:
            await authorize(ws, (await loop.run_in_executor(None, sys.stdin.readline)).strip())
        clients.append(ws)
    for ws in clients[limit:]:
        await ws.wait_closed()
        say("refused %s %s" % (ws.close_code, ws.close_reason))
    kept = clients[:limit]
    say("open %d" % sum(1 for ws in kept if ws.open))
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line:
            break
        if line == "drop":
            await kept.pop().close()
            say("dropped")
        elif line == "more":
            kept.append(await connect(url, protocol))
            say("connected")
        elif line == "status":
            closed = sum(1 for ws in kept if ws.close_code == 1013)
            say("status %d %d" % (sum(1 for ws in kept if ws.open), closed))
    for ws in kept:
        await ws.close()


asyncio.run(main())
