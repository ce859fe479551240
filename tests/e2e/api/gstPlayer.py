#!/usr/bin/python3
"""Plays an RTSP URL over TCP through GStreamer's rtspsrc until the server ends
it, and reports what reached the sink: the H.264 pictures, the span of their
presentation times and the wall-clock time between the first and the last.

usage: gstPlayer.py URL SECONDS

Prints "PICTURES <n> SPAN <seconds> WALL <seconds> END <eos|error|timeout>"
once the stream ends (end-of-stream, or the server closing the connection) or
SECONDS passed. Run with Debian's /usr/bin/python3 (python3-gi).
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rtspPlay import Gst, play  # noqa: E402


def main():
    url = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    pts, wall = [], []

    def on_picture(buffer):
        if buffer.pts != Gst.CLOCK_TIME_NONE:
            pts.append(buffer.pts)
            wall.append(time.monotonic())
        return False

    end, _ = play(url, seconds, on_picture, "protocols=tcp latency=200", sync=False)
    span = (max(pts) - min(pts)) / Gst.SECOND if pts else 0
    walled = wall[-1] - wall[0] if pts else 0
    print(f"PICTURES {len(pts)} SPAN {span:.3f} WALL {walled:.3f} END {end}", flush=True)


if __name__ == "__main__":
    main()
