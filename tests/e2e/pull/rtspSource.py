#!/usr/bin/python3
"""A live RTSP source on loopback for the pull tests: GStreamer's RTSP server
serving H.264 (x264enc) + AAC (voaacenc) test streams at /test.

usage: rtspSource.py [--port N] [--auth none|basic|digest] [--user U]
                     [--password P] [--ts-offset N] [--video-only] [--hrd]
                     [--pattern P] [--size WxH] [--bitrate KBIT] [--tone HZ]
                     [--bframes N] [--session-timeout S] [--marks]
                     [--sdp-parameter-sets]

Prints "PORT <n>" once listening, then one line per request the server sees
("REQUEST <METHOD>"), "EOS SENT" after an "eos" command, "SEEKED" after a
"seek" command, "TIMEOUT" when it drops a client for --session-timeout and
"BYE" when it quits. Commands on stdin: "eos" ends every playing media with
end-of-stream (the server then sends RTCP BYE); "seek" seeks every media back
to its start, as the server does when a client's PLAY carries a range (the RTP
timestamps of every viewer step back); "quit" or the end of stdin stops the
server.
Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0).
"""
import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def mark(bin_):
    gi.require_version("GstController", "1.0")
    from gi.repository import GstController

    # A square wave of one second: 1 (white, full volume) for the first half.
    for name, prop in (("marked", "foreground-color"), ("sound", "volume")):
        element = bin_.get_by_name(name)
        if element is None:
            continue
        wave = GstController.LFOControlSource()
        wave.set_property("waveform", GstController.LFOWaveform.SQUARE)
        wave.set_property("frequency", 1.0)
        wave.set_property("amplitude", 0.5)
        wave.set_property("offset", 0.5)
        element.add_control_binding(GstController.DirectControlBinding.new(element, prop, wave))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", default="0")
    parser.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    parser.add_argument("--user", default="viewer")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--ts-offset", type=int, default=-1)
    parser.add_argument("--video-only", action="store_true")
    # Constant bit rate with HRD timing: an SEI ahead of every picture, besides
    # the delimiters and in-band parameter sets every stream here carries.
    parser.add_argument("--hrd", action="store_true")
    # The picture: a videotestsrc pattern ("red", "blue", "green", ...), size
    # and video bit rate (kbit/s); the relay benchmark serves 720p at 4 Mbit/s.
    parser.add_argument("--pattern", default="ball")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--bitrate", type=int, default=300)
    # The sound: a sine of this frequency, so that listeners tell sources apart.
    parser.add_argument("--tone", type=int, default=440)
    # B-frames as libx264 uses them by default (three, as references: pictures
    # are sent up to two places ahead of their presentation), as many cameras
    # do; 0 keeps the low-latency encoding without them.
    parser.add_argument("--bframes", type=int, default=0)
    # A client that sends no request for this many seconds is dropped, as
    # GStreamer drops one after its own 60 s: tests of keep-alives shorten
    # both sides instead of waiting out a minute. 0: GStreamer's alone.
    parser.add_argument("--session-timeout", type=float, default=0)
    # Sync marks: the picture turns white and the sound on at every whole
    # second of the source's running time, black and silent half a second
    # later, driven by one clock, so players can measure sound against picture.
    parser.add_argument("--marks", action="store_true")
    # The parameter sets only in the SDP (sprop-parameter-sets): neither the
    # encoder nor the payloader repeats them in the stream, as some cameras do.
    parser.add_argument("--sdp-parameter-sets", action="store_true")
    # Every client its own pipeline, whose stream starts at a key frame (the
    # default shares one running pipeline, joined wherever it is).
    parser.add_argument("--unshared", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)

    width, height = args.size.split("x")
    offset = "" if args.ts_offset < 0 else f" timestamp-offset={args.ts_offset}"
    tuning = " pass=cbr" if args.hrd else ""
    options = (["nal-hrd=cbr"] if args.hrd else []) + (["repeat-headers=0"] if args.sdp_parameter_sets else [])
    if options:
        tuning += " option-string=" + ":".join(options)
    # (ultrafast leaves B-frames out whatever is asked, and so does the
    # baseline profile that the payloader would otherwise settle on)
    encoder = (f"speed-preset=superfast bframes={args.bframes} b-pyramid=true b-adapt=false sliced-threads=false"
               if args.bframes else "tune=zerolatency speed-preset=ultrafast")
    profile = "! video/x-h264,profile=high " if args.bframes else ""
    interval = 0 if args.sdp_parameter_sets else -1
    pattern = "solid-color name=marked" if args.marks else args.pattern
    launch = (
        f"( videotestsrc is-live=true pattern={pattern} ! video/x-raw,width={width},height={height},framerate=25/1 "
        f"! x264enc {encoder} bitrate={args.bitrate} key-int-max=25 threads=1{tuning} {profile}"
        f"! rtph264pay name=pay0 pt=96 config-interval={interval}{offset} ")
    if not args.video_only:
        # (marks: the volume follows its control per buffer, so short buffers)
        chunk = " samplesperbuffer=160" if args.marks else ""
        launch += (f"audiotestsrc is-live=true name=sound wave=sine freq={args.tone}{chunk} ! audio/x-raw,rate=16000,channels=1 "
                   "! voaacenc bitrate=32000 ! rtpmp4gpay name=pay1 pt=97 ")
    launch += ")"
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(not args.unshared)
    factory.set_eos_shutdown(False)

    medias = []

    def on_media_configure(_factory, media):
        medias.append(media)
        if args.marks:
            mark(media.get_element())

    factory.connect("media-configure", on_media_configure)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        role = Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
        factory.add_role_from_structure(role)

    server.get_mount_points().add_factory("/test", factory)

    last_request = {}  # client -> monotonic time of its last request

    def watch(name):
        def seen(client, *_a):
            last_request[client] = GLib.get_monotonic_time()
            say("REQUEST " + name)
        return seen

    def on_client(_server, client):
        last_request[client] = GLib.get_monotonic_time()
        client.connect("closed", lambda c: last_request.pop(c, None))
        for signal, name in (("options-request", "OPTIONS"), ("describe-request", "DESCRIBE"),
                             ("setup-request", "SETUP"), ("play-request", "PLAY"),
                             ("get-parameter-request", "GET_PARAMETER"),
                             ("set-parameter-request", "SET_PARAMETER"),
                             ("teardown-request", "TEARDOWN")):
            client.connect(signal, watch(name))

    def drop_silent_clients():
        limit = GLib.get_monotonic_time() - int(args.session_timeout * 1e6)
        for client, at in list(last_request.items()):
            if at < limit:
                last_request.pop(client, None)
                say("TIMEOUT")
                client.close()
        return True

    server.connect("client-connected", on_client)
    if args.session_timeout > 0:
        GLib.timeout_add(100, drop_silent_clients)
    if server.attach(None) == 0:
        say("ERROR cannot listen")
        sys.exit(1)
    say(f"PORT {server.get_bound_port()}")

    loop = GLib.MainLoop()

    def send_eos():
        for media in medias:
            element = media.get_element()
            if element is not None:
                element.send_event(Gst.Event.new_eos())
        say("EOS SENT")
        return False

    def seek_start():
        _result, start = GstRtsp.rtsp_range_parse("npt=0-")
        for media in medias:
            media.seek(start)
        say("SEEKED")
        return False

    def read_commands():
        for line in sys.stdin:
            command = line.strip()
            if command == "eos":
                GLib.idle_add(send_eos)
            elif command == "seek":
                GLib.idle_add(seek_start)
            elif command == "quit":
                break
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()
    say("BYE")


if __name__ == "__main__":
    main()
