#!/usr/bin/python3
"""GStreamer's RTSP server as a relay, the peer of the end-to-end relay
benchmark: it pulls one RTSP URL over TCP once (shared media) and serves it at
/relay, depayloading and payloading again without re-encoding.

usage: gstRelay.py --source rtsp://... [--port N]
Prints "PORT <n>" once listening; stops at the end of stdin.
Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0).
"""
import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--port", default="0")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)
    # The same packets, payloaded again: parameter sets stay in band as the
    # source sends them.
    launch = (
        f"( rtspsrc location={args.source} protocols=tcp latency=0 name=src "
        "src. ! rtph264depay ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        "src. ! rtpmp4gdepay ! rtpmp4gpay name=pay1 pt=97 )")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    factory.set_eos_shutdown(False)
    server.get_mount_points().add_factory("/relay", factory)
    if server.attach(None) == 0:
        print("ERROR cannot listen", flush=True)
        sys.exit(1)
    print(f"PORT {server.get_bound_port()}", flush=True)

    loop = GLib.MainLoop()

    def wait_for_end():
        for _ in sys.stdin:
            pass
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_for_end, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
