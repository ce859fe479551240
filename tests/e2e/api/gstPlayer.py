#!/usr/bin/python3
"""Plays an RTSP URL over TCP through GStreamer's rtspsrc until the server ends
it, and reports what reached the sink: the H.264 pictures, the span of their
presentation times and the wall-clock time between the first and the last.

usage: gstPlayer.py URL SECONDS

Prints "PICTURES <n> SPAN <seconds> WALL <seconds> END <eos|error|timeout>"
once the stream ends (end-of-stream, or the server closing the connection) or
SECONDS passed. Run with Debian's /usr/bin/python3 (python3-gi).
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} protocols=tcp latency=200 ! rtph264depay ! h264parse "
        "! video/x-h264,alignment=au ! fakesink name=sink signal-handoffs=true sync=false")
    loop = GLib.MainLoop()
    state = {"pts": [], "wall": [], "end": "timeout"}

    def on_handoff(_sink, buffer, _pad):
        if buffer.pts != Gst.CLOCK_TIME_NONE:
            state["pts"].append(buffer.pts)
            state["wall"].append(time.monotonic())

    pipeline.get_by_name("sink").connect("handoff", on_handoff)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            state["end"] = "error"
            loop.quit()
        elif message.type == Gst.MessageType.EOS:
            state["end"] = "eos"
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add_seconds(seconds, loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    pts = state["pts"]
    span = (max(pts) - min(pts)) / Gst.SECOND if pts else 0
    wall = state["wall"][-1] - state["wall"][0] if pts else 0
    print(f"PICTURES {len(pts)} SPAN {span:.3f} WALL {wall:.3f} END {state['end']}", flush=True)


if __name__ == "__main__":
    main()
