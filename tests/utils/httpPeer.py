"""Local HTTP peer for the HTTP client's tests (run with Debian's /usr/bin/python3).

Listens on 127.0.0.1 at a free port, prints the port on the first line of
standard output, and serves until standard input closes (so it never outlives
its test).

  /etag/<tag>     200 with ETag "<tag>" (304 when If-None-Match names it);
                  the body counts the full answers given for that path
  /noquote-etag   200 with the unquoted header ETag: abc
  /headers        the request's headers as the body
  /echo           method, Content-Type and body of the request
  /slow           answers after 5 seconds
  /status/<n>     status n
  /redirect/<n>   n redirects before a 200
  /to-file        a redirect to file:///etc/passwd
  /bytes/<n>      200 with n bytes "x"
  /endless        200 with a chunked body that never ends (until the client leaves)
"""

import http.server
import sys
import threading
import time

full_answers = {}
lock = threading.Lock()


class PeerHandler(http.server.BaseHTTPRequestHandler):
    """Quiet HTTP/1.1 handler that hands GET and POST (with its body) to route(body);
    other peer scripts of the tests build on it."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.route(self.rfile.read(length))


def serve_until_stdin_closes(handler, announce="%d", host="127.0.0.1"):
    """Serves on host at a free port, prints the port through `announce` and
    returns once standard input closes, so the peer never outlives its test."""
    server = http.server.ThreadingHTTPServer((host, 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(announce % server.server_address[1], flush=True)
    sys.stdin.read()  # returns when the test closes the pipe or exits
    server.shutdown()


class Handler(PeerHandler):
    def route(self, body):
        path = self.path
        if path.startswith("/etag/"):
            tag = path[len("/etag/"):]
            if self.headers.get("If-None-Match") == '"%s"' % tag:
                self.reply(304, headers=[("ETag", '"%s"' % tag)])
                return
            with lock:
                full_answers[path] = full_answers.get(path, 0) + 1
                count = full_answers[path]
            self.reply(200, ("answer %d" % count).encode(), [("ETag", '"%s"' % tag)])
        elif path == "/noquote-etag":
            self.reply(200, b"x", [("ETag", "abc")])
        elif path == "/headers":
            self.reply(200, str(self.headers).encode())
        elif path == "/echo":
            text = "%s\n%s\n" % (self.command, self.headers.get("Content-Type", "-"))
            self.reply(200, text.encode() + body)
        elif path == "/slow":
            time.sleep(5)
            self.reply(200, b"late")
        elif path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"status body")
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n == 0:
                self.reply(200, b"arrived")
            else:
                self.reply(302, headers=[("Location", "/redirect/%d" % (n - 1))])
        elif path.startswith("/bytes/"):
            self.reply(200, b"x" * int(path[len("/bytes/"):]))
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"%x\r\n" % 65536 + b"y" * 65536 + b"\r\n"
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                self.close_connection = True
        elif path == "/to-file":
            self.reply(302, headers=[("Location", "file:///etc/passwd")])
        else:
            self.reply(404, b"no such path")


def main():
    serve_until_stdin_closes(Handler)


if __name__ == "__main__":
    main()
