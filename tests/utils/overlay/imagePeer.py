"""Serves test pictures on 127.0.0.1 for the image download tests.

Usage: imagePeer.py <folder>. Prints the bound port on the first line.
GET /<name> answers the file <folder>/<name> with the content type taken
from the query ("?type=image/gif"), or 404 "no such picture".
GET /endless answers a PNG signature followed by bytes that never end;
GET /long-error answers 500 with a 100000-byte body.
"""
import http.server
import os
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.end_headers()
            try:
                self.wfile.write(b"\x89PNG\r\n\x1a\n")
                while True:
                    self.wfile.write(b"\0" * 65536)
            except OSError:
                pass
            return
        if url.path == "/long-error":
            body = b"e" * 100000
            self.send_response(500)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        name = os.path.basename(url.path)
        ctype = urllib.parse.parse_qs(url.query).get("type", ["application/octet-stream"])[0]
        path = os.path.join(sys.argv[1], name)
        if not name or not os.path.isfile(path):
            body = b"no such picture"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
