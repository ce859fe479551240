"""A WebSocket client for the tests, driven over stdin, one command a line.

Usage: wsPeer.py URL PROTOCOL [--origin ORIGIN] [--no-read] [--host NAME] [--header NAME:VALUE]

Prints "open" once connected (or "refused <reason>"), then every text message
received as "text <message>", binary ones as "binary <length>", and "closed
<code>" at the end. Commands: "text <message>", "binary <hex>", "fragments
<n> <message>" (one text message sent as n fragments), "big <bytes>" (one
binary message of that many bytes), "upload <size> <path> <json>" (a drawing
API binary request: version 1, the JSON's length, the JSON, then the file's
bytes padded with NULs to <size> bytes), "close". With --no-read the client takes
commands but never reads what arrives, with a small receive buffer, until
stdin closes.
"""
import asyncio
import socket
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def receive(ws):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                say("binary %d" % len(message))
            else:
                say("text " + message)
    except websockets.ConnectionClosed:
        pass
    say("closed %s" % ws.close_code)


async def commands(ws):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        verb, _, rest = line.rstrip("\n").partition(" ")
        try:
            if verb == "text":
                await ws.send(rest)
            elif verb == "binary":
                await ws.send(bytes.fromhex(rest))
            elif verb == "fragments":
                count, _, message = rest.partition(" ")
                n = int(count)
                step = max(1, -(-len(message) // n))
                await ws.send([message[i:i + step] for i in range(0, len(message), step)])
            elif verb == "big":
                await ws.send(b"\xff" * int(rest))
            elif verb == "upload":
                size, path, request = rest.split(" ", 2)
                with open(path, "rb") as f:
                    payload = f.read()
                payload += b"\0" * max(0, int(size) - len(payload))
                request = request.encode()
                await ws.send(b"\x01" + len(request).to_bytes(4, "big") + request + payload)
            elif verb == "close":
                await ws.close()
        except websockets.ConnectionClosed:
            pass


async def main():
    url, protocol = sys.argv[1], sys.argv[2]
    origin = None
    no_read = "--no-read" in sys.argv
    if "--origin" in sys.argv:
        origin = sys.argv[sys.argv.index("--origin") + 1]
    host, port = url.split("//")[1].split("/")[0].split(":")
    headers = []
    if "--header" in sys.argv:
        name, value = sys.argv[sys.argv.index("--header") + 1].split(":", 1)
        headers.append((name, value.strip()))
    if "--host" in sys.argv:
        # The handshake names this host (its Host header); the socket still
        # goes to the server's loopback address.
        url = "ws://%s:%s/" % (sys.argv[sys.argv.index("--host") + 1], port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if no_read:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, int(port)))
    try:
        ws = await websockets.connect(url, sock=sock, subprotocols=[protocol], origin=origin,
                                      extra_headers=headers,
                                      max_size=None, ping_interval=None, max_queue=1 if no_read else 32)
    except Exception as error:  # the handshake was refused
        say("refused %s" % type(error).__name__)
        return
    say("open")
    if no_read:
        # Commands only: the library stops reading the socket once its queue
        # of one message is full, and the kernel buffers fill up behind it.
        await commands(ws)
        return
    receiver = asyncio.ensure_future(receive(ws))
    sender = asyncio.ensure_future(commands(ws))
    done, pending = await asyncio.wait([receiver, sender], return_when=asyncio.FIRST_COMPLETED)
    if sender in done:
        await ws.close()
        await receiver
    sender.cancel()


asyncio.run(main())
