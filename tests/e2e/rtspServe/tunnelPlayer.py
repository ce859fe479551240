#!/usr/bin/python3
"""Plays an RTSP URL through GStreamer's rtspsrc and counts the H.264 access
units that reach the sink. With an rtsph:// URL rtspsrc tunnels RTSP over
HTTP (a GET and a POST connection).

usage: tunnelPlayer.py URL [FRAMES] [SECONDS]

Prints "FRAMES <n>" and exits 0 once FRAMES frames arrived; prints the error
and exits 1 on a pipeline error or when SECONDS pass first.
Run with Debian's /usr/bin/python3 (python3-gi).
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url = sys.argv[1]
    wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} latency=0 ! rtph264depay ! h264parse "
        "! video/x-h264,alignment=au ! fakesink name=sink signal-handoffs=true")
    loop = GLib.MainLoop()
    state = {"frames": 0, "code": 1}

    def on_handoff(*_args):
        state["frames"] += 1
        if state["frames"] == wanted:
            state["code"] = 0
            GLib.idle_add(loop.quit)

    pipeline.get_by_name("sink").connect("handoff", on_handoff)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            print("ERROR", error.message, debug, flush=True)
            loop.quit()
        elif message.type == Gst.MessageType.EOS:
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)

    def on_timeout():
        print("TIMEOUT", flush=True)
        loop.quit()
        return False

    GLib.timeout_add_seconds(seconds, on_timeout)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    print(f"FRAMES {state['frames']}", flush=True)
    sys.exit(state["code"])


if __name__ == "__main__":
    main()
