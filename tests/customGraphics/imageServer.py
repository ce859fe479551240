#!/usr/bin/python3
"""Serves the files of one folder on 127.0.0.1 (port chosen by the system).

Prints "PORT <n>" once listening, then one line "GET <path> <monotonic ms>"
per request, flushed, so the test can time each picture load. An optional
second argument "<name>=<ms>" holds the answer to the first request of that
file for so many milliseconds: a slow download.
A name starting with "slow" is a stuck download: 8 bytes, one a second, then
"SENT <path>" (or "CUT <path>" when the client went away first).
"""
import http.server
import os
import sys
import threading
import time

slow = dict([sys.argv[2].split("=", 1)]) if len(sys.argv) > 2 else {}
slow_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        name = os.path.basename(path)
        full = os.path.join(sys.argv[1], name)
        print("GET %s %d" % (path, int(time.monotonic() * 1000)), flush=True)
        if name.startswith("slow"):
            self.send_slowly(path)
            return
        if not name or not os.path.isfile(full):
            self.send_error(404)
            return
        with slow_lock:
            delay = int(slow.pop(name, 0))
        time.sleep(delay / 1000)
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_slowly(self, path):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", "8")
        self.end_headers()
        try:
            for byte in b"\x89PNG\r\n\x1a\n":
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            print("CUT %s" % path, flush=True)
            return
        print("SENT %s" % path, flush=True)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
