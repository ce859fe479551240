"""GStreamer's rtspsrc playing an RTSP URL into a fake sink: the player the
end-to-end peers (gstPlayer.py, tunnelPlayer.py) share. With an rtsph:// URL
rtspsrc tunnels RTSP over HTTP (a GET and a POST connection).
Run with Debian's /usr/bin/python3 (python3-gi).
"""
import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def play(url, seconds, on_picture, options="", sync=True):
    """Plays `url` until end-of-stream, a pipeline error, `on_picture` returning
    True, or `seconds`. `on_picture(buffer)` sees each H.264 access unit that
    reaches the sink (on GStreamer's streaming thread); `options` are more
    rtspsrc properties; `sync` false lets the sink take pictures as they come.

    Returns (end, detail): end is "done", "eos", "error" (detail: the error's
    message and debug text) or "timeout".
    """
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} {options} ! rtph264depay ! h264parse "
        "! video/x-h264,alignment=au ! fakesink name=sink signal-handoffs=true"
        + ("" if sync else " sync=false"))
    loop = GLib.MainLoop()
    state = {"end": None, "detail": ""}

    def finish(end, detail=""):
        if state["end"] is None:
            state["end"], state["detail"] = end, detail
        loop.quit()
        return False

    def on_handoff(_sink, buffer, _pad):
        if on_picture(buffer):
            GLib.idle_add(finish, "done")

    pipeline.get_by_name("sink").connect("handoff", on_handoff)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            finish("error", f"{error.message} {debug}")
        elif message.type == Gst.MessageType.EOS:
            finish("eos")

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add_seconds(seconds, finish, "timeout")
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    return state["end"] or "timeout", state["detail"]
