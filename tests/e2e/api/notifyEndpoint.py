#!/usr/bin/python3
"""A WebSocket endpoint on loopback that receives the media server's
notifications (sub-protocol "notifications"), with Debian's python3-websockets.

Prints "PORT <n>", then "MESSAGE <text>" for each text frame. Runs until stdin
closes.
"""
import asyncio
import sys
import threading

from websockets.legacy.server import serve


async def handler(websocket, path):
    try:
        async for message in websocket:
            if isinstance(message, str):
                sys.stdout.write("MESSAGE " + message.replace("\n", "\\n") + "\n")
                sys.stdout.flush()
    except Exception:
        pass


async def main():
    stop = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stop.set_result, None)),
                     daemon=True).start()
    async with serve(handler, "127.0.0.1", 0, subprotocols=["notifications"]) as server:
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write("PORT %d\n" % port)
        sys.stdout.flush()
        await stop


asyncio.run(main())
