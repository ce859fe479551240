#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 that challenges like a camera does.

usage: authServer.py basic|digest|digest-noqop USER PASSWORD
Prints the port it listens on, then serves until stdin closes. GET answers
401 with a challenge until the request carries valid credentials, then 200
with a body naming what it checked. Digest is verified independently of the
client under test (RFC 2617/7616, MD5), including that nc grows per nonce.
"""
import base64
import hashlib
import http.server
import re
import sys
import threading

MODE, USER, PASSWORD = sys.argv[1], sys.argv[2], sys.argv[3]
REALM = "cam@example.org"
NONCE = "5f0a1c2b3d4e5f60718293a4b5c6d7e8"
last_nc = {}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_digest(value):
    return dict((k, v1 if v1 else v2)
                for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def challenge(self, why):
        self.send_response(401)
        if MODE == "basic":
            self.send_header("WWW-Authenticate", 'Basic realm="%s"' % REALM)
        elif MODE == "digest":
            self.send_header("WWW-Authenticate",
                             'Digest realm="%s", qop="auth,auth-int", nonce="%s", '
                             'opaque="0123", algorithm=MD5' % (REALM, NONCE))
        else:
            self.send_header("WWW-Authenticate",
                             'Digest realm="%s", nonce="%s"' % (REALM, NONCE))
        body = why.encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def ok(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization")
        if not auth:
            return self.challenge("no credentials")
        scheme, _, rest = auth.partition(" ")
        if MODE == "basic":
            expected = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            if scheme == "Basic" and rest == expected:
                return self.ok("basic ok")
            return self.challenge("bad basic")
        if scheme != "Digest":
            return self.challenge("wrong scheme " + scheme)
        p = parse_digest(rest)
        if p.get("username") != USER or p.get("realm") != REALM or p.get("nonce") != NONCE \
                or p.get("uri") != self.path:
            return self.challenge("bad fields")
        ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5("GET:%s" % self.path)
        if MODE == "digest":
            nc, cnonce = p.get("nc", ""), p.get("cnonce", "")
            if p.get("qop") != "auth" or not re.fullmatch(r"[0-9a-f]{8}", nc) \
                    or not re.fullmatch(r"[0-9a-f]{16}", cnonce):
                return self.challenge("bad qop fields")
            expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, NONCE, nc, cnonce, ha2))
            if p.get("response") != expected:
                return self.challenge("bad response")
            count = int(nc, 16)
            if count <= last_nc.get(NONCE, 0):
                return self.challenge("replayed nc")
            last_nc[NONCE] = count
            return self.ok("digest ok nc=%s cnonce=%s" % (nc, cnonce))
        expected = md5("%s:%s:%s" % (ha1, NONCE, ha2))
        if p.get("response") != expected or "nc" in p or "cnonce" in p:
            return self.challenge("bad response")
        return self.ok("digest ok")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
