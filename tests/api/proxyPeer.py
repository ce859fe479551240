"""Another camera's web server for the proxy tests (Debian's /usr/bin/python3).

Listens on 127.0.0.1 at a free port, prints "port <n>" and serves until
standard input closes.

  /echo...        200 with method, path and query, Content-Type, whether an
                  Authorization came, and the body
  /chunked        200 with a chunked body of three chunks
  /redirect       302 to /echo?from=redirect (both answers carry own headers)
  /to/<port>      302 to http://127.0.0.1:<port>/api_check.cgi
  /basic          401 with a Basic challenge unless user "u@x", password "p:w"
  /gzip           200 with a gzip-compressed body and its Content-Encoding
  /broken         200 announcing 1000 bytes, closed after 10
  /deep           500 with a JSON body nested 100 000 levels deep around a
                  URL with credentials
"""

import base64
import gzip
import os
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "utils"))
from httpPeer import PeerHandler, serve_until_stdin_closes  # noqa: E402


class Handler(PeerHandler):
    def route(self, body):
        path = self.path
        if path.startswith("/echo"):
            text = "%s %s\n%s\n%s\n" % (self.command, path, self.headers.get("Content-Type", "-"),
                                       "auth" if self.headers.get("Authorization") else "no-auth")
            self.reply(200, text.encode() + body, [("X-Final", "yes")])
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("X-Chunked", "yes")
            self.end_headers()
            for piece in (b"first-", b"second-", b"third"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo?from=redirect"), ("X-First", "yes")])
        elif path.startswith("/to/"):
            port = path[len("/to/"):]
            self.reply(302, b"", [("Location", "http://127.0.0.1:%s/api_check.cgi" % port)])
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(b"u@x:p:w").decode()
            if self.headers.get("Authorization") == expected:
                self.reply(200, b"welcome")
            else:
                self.reply(401, b"denied", [("WWW-Authenticate", 'Basic realm="cam"')])
        elif path == "/broken":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.send_header("X-Broken", "yes")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/deep":
            depth = 100000
            self.reply(500, b"[" * depth + b'"http://u:Zp1@h/"' + b"]" * depth)
        elif path == "/gzip":
            self.reply(200, gzip.compress(b"hello compressed"), [("Content-Encoding", "gzip")])
        else:
            self.reply(404, b"no such path")


def main():
    serve_until_stdin_closes(Handler, announce="port %d")


if __name__ == "__main__":
    main()
