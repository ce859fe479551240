#!/usr/bin/python3
"""A live RTSP source on loopback for the control API tests: GStreamer's RTSP
server with H.264 video and AAC audio test streams at /test.

Prints "PORT <n>" once listening. Runs until stdin closes.
Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0).
"""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=300 key-int-max=25 threads=1 "
        "! video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        "audiotestsrc is-live=true ! audio/x-raw,rate=16000,channels=1 "
        "! voaacenc bitrate=32000 ! rtpmp4gpay name=pay1 pt=97 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/test", factory)
    loop = GLib.MainLoop()
    server.attach(None)
    sys.stdout.write("PORT %d\n" % server.get_bound_port())
    sys.stdout.flush()

    def wait_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_stdin, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
