#!/usr/bin/python3
"""A remote camera's MJPEG interface on 127.0.0.1 (port chosen by the system).

Usage: mjpegServer.py <folder> [--user U --password P] [--bind ADDRESS]

At start it makes four solid-colour JPEG frames with ffmpeg (red, green, blue,
white; size from --size, default 64x48) in <folder>, prints "PORT <n>", then
one line per event, flushed:
  "GET <path> <monotonic ms>"     a request (before authentication)
  "AUTH <ok|fail|none>"           the outcome of the Digest check
  "STALL"                         the stream stops sending
  "END <frames sent>"             the stream ended
  "STREAMS <n>"                   streams being served, at each start
  "SENT <n>"                      after every 100th frame of a stream

Any GET path serves multipart/x-mixed-replace; query keys:
  frames=N       send N frames, then close (default: endless)
  fps=F          frames per second (default 25)
  boundary=plain|quoted|none  how the Content-Type names the delimiter
  chunk=1        write the body one byte at a time
  stall=K        after K frames send nothing more and keep the connection
  lowercase=1    part header "Content-length" instead of "Content-Length"
  status=C       answer status C with an empty body instead of a stream
  location=URL   answer 302 with that Location instead of a stream
  redirects=N    answer 302 to the same address with N - 1 (0: the stream)
  fps=0          frames as fast as the client takes them
Hostile cameras (each endless, until the client leaves):
  trickle=1      a part sent one byte a second
  headers=1      after a delimiter line, part-header lines without end
  part=N         parts of N bytes that are not a JPEG (Content-Length N)
  noboundary=1   no delimiter, neither in the Content-Type nor in the body
With --user and --password every request needs Digest authentication.
"""
import argparse
import hashlib
import http.server
import os
import secrets
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

COLOURS = ["red", "lime", "blue", "white"]
REALM = "standin-camera"
BOUNDARY = "myboundary"


def make_frames(folder, size):
    # The encoders run side by side: each spends most of its time starting.
    paths = [os.path.join(folder, "frame%d.jpg" % i) for i in range(len(COLOURS))]
    encoders = [subprocess.Popen(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=%s:s=%s" % (colour, size), "-frames:v", "1", "-q:v", "2",
                                  path])
                for colour, path in zip(COLOURS, paths)]
    for encoder in encoders:
        if encoder.wait() != 0:
            raise subprocess.CalledProcessError(encoder.returncode, encoder.args)
    frames = []
    for path in paths:
        with open(path, "rb") as f:
            frames.append(f.read())
    return frames


def say(text):
    print(text, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def authorized(self):
        server = self.server
        if not server.user:
            return True
        header = self.headers.get("Authorization", "")
        if not header.startswith("Digest "):
            say("AUTH none")
            return False
        fields = {}
        for part in parse_list(header[7:]):
            if "=" in part:
                k, v = part.split("=", 1)
                fields[k.strip()] = v.strip().strip('"')
        ha1 = hashlib.md5(("%s:%s:%s" % (server.user, REALM, server.password)).encode()).hexdigest()
        ha2 = hashlib.md5(("GET:%s" % fields.get("uri", "")).encode()).hexdigest()
        if "qop" in fields:
            expected = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (
                ha1, fields.get("nonce", ""), fields.get("nc", ""), fields.get("cnonce", ""),
                fields["qop"], ha2)).encode()).hexdigest()
        else:
            expected = hashlib.md5(("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2)).encode()).hexdigest()
        ok = (fields.get("username") == server.user and fields.get("nonce") in server.nonces
              and fields.get("response") == expected)
        say("AUTH ok" if ok else "AUTH fail")
        return ok

    def challenge(self):
        nonce = secrets.token_hex(16)
        self.server.nonces.add(nonce)
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5'
                         % (REALM, nonce))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        say("GET %s %d" % (self.path, int(time.monotonic() * 1000)))
        if not self.authorized():
            self.challenge()
            return
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        if "location" in query:
            self.send_response(302)
            self.send_header("Location", query["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if int(query.get("redirects", "0")) > 0:
            query["redirects"] = str(int(query["redirects"]) - 1)
            self.send_response(302)
            self.send_header("Location", urllib.parse.urlsplit(self.path).path + "?" +
                             urllib.parse.urlencode(query))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in query:
            self.send_response(int(query["status"]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        hostile = [k for k in ("trickle", "headers", "part", "noboundary") if k in query]
        if hostile:
            self.hostile(hostile[0], query)
            return
        frames = int(query["frames"]) if "frames" in query else None
        fps = float(query.get("fps", "25"))
        stall = int(query["stall"]) if "stall" in query else None
        one_byte = query.get("chunk") == "1"
        length_name = "Content-length" if query.get("lowercase") == "1" else "Content-Length"
        style = query.get("boundary", "plain")
        self.start_stream(style)
        sent = 0
        try:
            while frames is None or sent < frames:
                if stall is not None and sent >= stall:
                    say("STALL")
                    # Hold the connection open without sending until the client leaves.
                    self.connection.settimeout(0.2)
                    while True:
                        try:
                            if self.connection.recv(1) == b"":
                                break
                        except socket.timeout:
                            continue
                    break
                jpeg = self.server.frames[sent % len(self.server.frames)]
                part = ("--%s\r\nContent-Type: image/jpeg\r\n%s: %d\r\n\r\n"
                        % (BOUNDARY, length_name, len(jpeg))).encode() + jpeg + b"\r\n"
                if one_byte:
                    for i in range(len(part)):
                        self.wfile.write(part[i:i + 1])
                        self.wfile.flush()
                else:
                    self.wfile.write(part)
                    self.wfile.flush()
                sent += 1
                if sent % 100 == 0:
                    say("SENT %d" % sent)
                if fps > 0:
                    time.sleep(1.0 / fps)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        self.server.uncount_stream()
        say("END %d" % sent)

    def start_stream(self, style):
        """The response head; style plain, quoted or none: how the delimiter is named."""
        self.send_response(200)
        with self.server.lock:
            self.server.streams += 1
            say("STREAMS %d" % self.server.streams)
        if style == "quoted":
            self.send_header("Content-Type", 'multipart/x-mixed-replace; boundary="%s"' % BOUNDARY)
        elif style == "none":
            self.send_header("Content-Type", "multipart/x-mixed-replace")
        else:
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=%s" % BOUNDARY)
        self.end_headers()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def hostile(self, kind, query):
        self.start_stream("none" if kind == "noboundary" else "plain")
        sent = 0
        try:
            if kind == "trickle":
                jpeg = self.server.frames[0]
                part = ("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                        % (BOUNDARY, len(jpeg))).encode() + jpeg + b"\r\n"
                while True:
                    self.wfile.write(part[sent % len(part):sent % len(part) + 1])
                    self.wfile.flush()
                    sent += 1
                    time.sleep(1.0)
            elif kind == "headers":
                self.wfile.write(("--%s\r\n" % BOUNDARY).encode())
                block = b"X-Padding: " + b"a" * 200 + b"\r\n"
                block = block * 300
                while True:
                    self.wfile.write(block)
                    sent += 1
            elif kind == "part":
                size = int(query["part"])
                part = ("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                        % (BOUNDARY, size)).encode() + b"x" * size + b"\r\n"
                while True:
                    self.wfile.write(part * 100)
                    self.wfile.flush()
                    sent += 100
                    time.sleep(0.01)
            else:
                block = b"x" * 4096
                while True:
                    self.wfile.write(block)
                    sent += 1
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        self.server.uncount_stream()
        say("END %d" % sent)


def parse_list(text):
    """Splits a Digest header's comma list, keeping commas inside quotes."""
    parts, current, quoted = [], "", False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--size", default="64x48")
    parser.add_argument("--bind", default="127.0.0.1")
    args = parser.parse_args()
    http.server.ThreadingHTTPServer.request_queue_size = 128
    server = http.server.ThreadingHTTPServer((args.bind, 0), Handler)
    server.lock = threading.Lock()
    server.streams = 0

    def uncount_stream():
        with server.lock:
            server.streams -= 1
    server.uncount_stream = uncount_stream
    server.daemon_threads = True
    server.user = args.user
    server.password = args.password
    server.nonces = set()
    server.frames = make_frames(args.folder, args.size)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say("PORT %d" % server.server_address[1])
    # Ends when the test closes our standard input.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
