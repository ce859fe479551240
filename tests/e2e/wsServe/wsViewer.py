#!/usr/bin/python3
"""A live-view client of the media server's WebSocket stream output.

Connects with the sub-protocol "rtp", names an alias and collects what the
server sends for a number of seconds, answering every server PONG:

  --format rtp             the RTP packets go to ffmpeg over loopback UDP
                           (an SDP file made from the server's SDP), which
                           decodes them, fed until it has its seconds of media
                           even past --seconds; its messages go to --ffmpeg-log
  --format MP4 / MP4_FRAGMENTED
                           the MP4 bytes (type 5 payloads) go to --out,
                           until the end of the stream (type 7)

At the end one JSON line on stdout: the message types in order of arrival
(first 20), counts per type, the stream description and the close reason.
"""
import argparse
import asyncio
import json
import socket
import subprocess
import sys

import websockets


def free_udp_pair():
    # Two adjacent even/odd pairs: video RTP on P, audio RTP on P + 2.
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        port -= port % 2
        ok = True
        for p in range(port, port + 4):
            t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                t.bind(("127.0.0.1", p))
            except OSError:
                ok = False
            t.close()
        if ok:
            return port
    raise RuntimeError("no free UDP ports")


def udp_bound(port):
    # ffmpeg has opened its RTP port: packets sent before would be lost.
    suffix = ":%04X" % port
    try:
        with open("/proc/net/udp") as f:
            return any(line.split()[1].endswith(suffix) for line in f.readlines()[1:])
    except (OSError, IndexError):
        return False


def local_sdp(sdp, port):
    lines = [l for l in sdp.replace("\r\n", "\n").split("\n") if l and not l.startswith("c=")]
    out = []
    for l in lines:
        if l.startswith("m=video"):
            parts = l.split(" ")
            parts[1] = str(port)
            l = " ".join(parts)
        elif l.startswith("m=audio"):
            parts = l.split(" ")
            parts[1] = str(port + 2)
            l = " ".join(parts)
        out.append(l)
        if l.startswith("s="):
            out.append("c=IN IP4 127.0.0.1")
    return "\r\n".join(out) + "\r\n"


async def view(args):
    summary = {"types": [], "counts": {}, "description": None, "closed": None, "media_times": []}
    out = open(args.out, "wb") if args.out else None
    ffmpeg = None
    udp = None
    port = 0
    held = []
    uri = "ws://127.0.0.1:%d/" % args.port
    async with websockets.connect(uri, subprotocols=["rtp"], max_size=None, ping_interval=None,
                                  compression=None) as ws:
        hello = {"type": "ALIAS_NAME", "data": args.alias}
        if args.format != "rtp":
            hello["output_format"] = args.format
        await ws.send(json.dumps(hello))
        loop = asyncio.get_running_loop()
        end = loop.time() + args.seconds
        ended_at = None
        try:
            while True:
                # An ffmpeg still decoding is fed past the time: on a loaded
                # machine it may open its ports late, and with the packets
                # cut off before it has its seconds of media it ends with
                # "Connection timed out".
                now = loop.time()
                feeding = ffmpeg is not None and ffmpeg.poll() is None and now < end + 60
                if now >= end and not feeding:
                    break
                try:
                    message = await asyncio.wait_for(ws.recv(), timeout=end - now if now < end else 1.0)
                except asyncio.TimeoutError:
                    continue
                if isinstance(message, str) or len(message) < 2 or message[0] != 2:
                    summary["types"].append("bad")
                    continue
                kind = message[1]
                if len(summary["types"]) < 20:
                    summary["types"].append(kind)
                summary["counts"][str(kind)] = summary["counts"].get(str(kind), 0) + 1
                payload = message[2:]
                if kind == 6:
                    if not args.no_pong:
                        await ws.send(json.dumps({"type": "PONG"}))
                elif kind == 3:
                    summary["description"] = json.loads(payload.decode())
                elif kind == 0 and args.format == "rtp":
                    port = free_udp_pair()
                    with open(args.sdp_file, "w") as f:
                        f.write(local_sdp(payload.decode(), port))
                    log = open(args.ffmpeg_log, "w")
                    ffmpeg = subprocess.Popen(
                        ["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                         "-i", args.sdp_file, "-t", str(args.decode_seconds), "-f", "null", "-"],
                        stdout=log, stderr=log)
                    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    # ffmpeg needs a moment to open its ports (longer on a
                    # loaded machine); packets wait meanwhile.
                    ffmpeg_ready = False
                    give_up = loop.time() + 20.0
                elif kind in (1, 2) and args.format == "rtp":
                    if len(summary["media_times"]) < 10:
                        summary["media_times"].append([kind, int.from_bytes(payload[0:4], "big")])
                    if udp:
                        target = ("127.0.0.1", port if kind == 1 else port + 2)
                        held.append((target, payload[12:]))
                        if not ffmpeg_ready:
                            ffmpeg_ready = (udp_bound(port) and udp_bound(port + 2)) or loop.time() > give_up
                        if ffmpeg_ready:
                            for t, p in held:
                                udp.sendto(p, t)
                            held = []
                elif kind == 5 and out:
                    out.write(payload)
                elif kind == 7 and args.format != "rtp":
                    # The end of the file. With --wait-close the viewer stays
                    # and notes when the server closes the connection.
                    if not args.wait_close:
                        break
                    ended_at = loop.time()
        except websockets.ConnectionClosed as e:
            summary["closed"] = str(e)
            if ended_at is not None:
                summary["closed_after_end"] = round(loop.time() - ended_at, 1)
    if out:
        out.close()
    if ffmpeg:
        try:
            ffmpeg.wait(timeout=60)
        except subprocess.TimeoutExpired:
            ffmpeg.kill()
        summary["ffmpeg_status"] = ffmpeg.returncode
    print(json.dumps(summary))
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--alias", required=True)
    p.add_argument("--format", default="rtp")
    p.add_argument("--seconds", type=float, default=6)
    p.add_argument("--decode-seconds", type=float, default=4)
    p.add_argument("--out")
    p.add_argument("--sdp-file")
    p.add_argument("--ffmpeg-log")
    p.add_argument("--no-pong", action="store_true")
    p.add_argument("--wait-close", action="store_true", help="after the end of an MP4 stream, wait for the server to close")
    args = p.parse_args()
    asyncio.run(view(args))


if __name__ == "__main__":
    main()
