#!/usr/bin/python3
"""A WebSocket endpoint on loopback for the notification and WebSocket client
tests, written with Debian's python3-websockets.

usage: notifyEndpoint.py MODE [USER PASSWORD]
  plain        accept the sub-protocols "notifications" and "rtsp"
  digest       answer 401 with a Digest challenge until the request carries
               valid credentials for USER/PASSWORD (checked here, RFC 7616 MD5)
  status:N     answer every upgrade request with HTTP status N
  close        send a close frame right after the handshake
  ping         ping with the payload "abc" after the handshake
  push         send a binary frame "bin" and a text frame "txt" after the handshake
  raw:badaccept | raw:noproto | raw:nospace
               a plain socket that answers the handshake wrongly

Prints "PORT <n>", then for each upgrade request "REQUEST_LINE <line>", one
"HEADER <name>: <value>" per header in order and "END_REQUEST"; "MESSAGE
<text>" per received text frame; "PONG <payload>" for an answered ping.
Runs until stdin closes.
"""
import asyncio
import hashlib
import re
import sys
import threading

from http import HTTPStatus

from websockets.datastructures import Headers
from websockets.legacy.server import serve

MODE = sys.argv[1] if len(sys.argv) > 1 else "plain"
USER = sys.argv[2] if len(sys.argv) > 2 else ""
PASSWORD = sys.argv[3] if len(sys.argv) > 3 else ""
REALM = "notify@loopback"
NONCE = "0a4f113b9c8d7e6f5a4b3c2d1e0f9a8b"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_ok(value, method, path):
    if not value.lower().startswith("digest "):
        return False
    fields = dict((k, a if a else b) for k, a, b in
                  re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:]))
    if fields.get("username") != USER or fields.get("nonce") != NONCE or fields.get("uri") != path:
        return False
    ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
    ha2 = md5(f"{method}:{path}")
    if "qop" in fields:
        expected = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:{fields['qop']}:{ha2}")
    else:
        expected = md5(f"{ha1}:{NONCE}:{ha2}")
    return fields.get("response") == expected


async def process_request(path, headers):
    say(f"REQUEST_LINE GET {path} HTTP/1.1")
    for name, value in headers.raw_items():
        say(f"HEADER {name}: {value}")
    say("END_REQUEST")
    if MODE.startswith("status:"):
        return HTTPStatus(int(MODE.split(":")[1])), Headers(), b"refused\n"
    if MODE == "digest" and not digest_ok(headers.get("Authorization", ""), "GET", path):
        challenge = f'Digest realm="{REALM}", nonce="{NONCE}", qop="auth", algorithm=MD5'
        return HTTPStatus(401), Headers([("WWW-Authenticate", challenge)]), b"unauthorized\n"
    return None


async def handler(ws, _path):
    if MODE == "close":
        await ws.close()
        return
    if MODE == "ping":
        waiter = await ws.ping(b"abc")
        await waiter
        say("PONG abc")
    if MODE == "push":
        await ws.send(b"bin")
        await ws.send("txt")
    async for message in ws:
        if isinstance(message, str):
            say("MESSAGE " + message)
        else:
            say("BINARY " + message.decode(errors="replace"))


async def raw_client(reader, writer):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await reader.read(4096)
        if not chunk:
            return
        data += chunk
    text = data.decode(errors="replace")
    say("REQUEST_LINE " + text.split("\r\n")[0])
    say("END_REQUEST")
    if MODE == "raw:nospace":
        writer.write(b"HTTP/1.1-GARBAGE\r\n\r\n")
    elif MODE == "raw:badaccept":
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
                     b"Sec-WebSocket-Protocol: notifications\r\n\r\n")
    else:  # raw:noproto, with a correct accept value
        import base64
        key = re.search(r"(?i)sec-websocket-key:\s*(\S+)", text).group(1)
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    await writer.drain()
    await reader.read()  # hold the connection until the client goes


async def main():
    stop = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stop.set_result, None)),
                     daemon=True).start()
    if MODE.startswith("raw:"):
        server = await asyncio.start_server(raw_client, "127.0.0.1", 0)
        say(f"PORT {server.sockets[0].getsockname()[1]}")
        await stop
        return
    async with serve(handler, "127.0.0.1", 0, subprotocols=["notifications", "rtsp"],
                     process_request=process_request, ping_interval=None) as server:
        say(f"PORT {server.sockets[0].getsockname()[1]}")
        await stop


asyncio.run(main())
