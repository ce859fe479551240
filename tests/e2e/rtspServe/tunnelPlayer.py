#!/usr/bin/python3
"""Plays an RTSP URL through GStreamer's rtspsrc and counts the H.264 access
units that reach the sink. With an rtsph:// URL rtspsrc tunnels RTSP over
HTTP (a GET and a POST connection).

usage: tunnelPlayer.py URL [FRAMES] [SECONDS]

Prints "FRAMES <n>" and exits 0 once FRAMES frames arrived; prints the error
and exits 1 on a pipeline error or when SECONDS pass first.
Run with Debian's /usr/bin/python3 (python3-gi).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rtspPlay import play  # noqa: E402


def main():
    url = sys.argv[1]
    wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    frames = [0]

    def on_picture(_buffer):
        frames[0] += 1
        return frames[0] == wanted

    end, detail = play(url, seconds, on_picture, "latency=0")
    if end == "error":
        print("ERROR", detail, flush=True)
    elif end == "timeout":
        print("TIMEOUT", flush=True)
    print(f"FRAMES {frames[0]}", flush=True)
    sys.exit(0 if end == "done" else 1)


if __name__ == "__main__":
    main()
