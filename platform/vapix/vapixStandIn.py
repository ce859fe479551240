"""Stand-in of the camera's parameter web interface and of its credential
service (run with Debian's /usr/bin/python3).

- Owns com.axis.HTTPConf1 on the system bus named by DBUS_SYSTEM_BUS_ADDRESS;
  GetCredentials("acap-user") answers "acap-user:<password>".
- Serves /axis-cgi/param.cgi on 127.0.0.12 at a free port, behind Basic or
  Digest authentication (--auth basic|digest) for that account:
  GET action=list&group=<name> answers "root.<Group>.<name>=<value>\\n",
  POST action=update&<name>=<value> stores the value and answers "OK".
  Every request is also printed as "request <method> <path> <body>".
- Prints "port <n>" once both are ready; reads commands on standard input
  ("password <new>" changes the account's password, "status <code>" makes the
  next answer have that status, "deny <n>" refuses the next n requests with
  401, "auth basic|digest" switches the scheme) and ends when it closes.
"""

import argparse
import base64
import hashlib
import http.server
import os
import sys
import threading
import urllib.parse
import urllib.request

from gi.repository import Gio, GLib

state = {"password": "s3cret", "status": None, "deny": 0, "values": {}, "auth": "basic"}
lock = threading.Lock()
REALM = "camera"
NONCE = "n0nce0123456789"

INTERFACE = """
<node>
  <interface name="com.axis.HTTPConf1.VAPIXServiceAccounts1">
    <method name="GetCredentials">
      <arg type="s" name="username" direction="in"/>
      <arg type="s" name="credentials" direction="out"/>
    </method>
  </interface>
</node>
"""


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def authorized(header, method, uri):
    with lock:
        password = state["password"]
    if not header:
        return False
    if state["auth"] == "basic":
        return header == "Basic " + base64.b64encode(("acap-user:" + password).encode()).decode()
    if not header.startswith("Digest "):
        return False
    fields = {}
    for part in urllib.request.parse_http_list(header[len("Digest "):]):
        key, _, value = part.partition("=")
        fields[key.strip()] = value.strip().strip('"')
    ha1 = md5("acap-user:%s:%s" % (REALM, password))
    ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
    if "qop" in fields:
        expected = md5(":".join([ha1, fields.get("nonce", ""), fields.get("nc", ""), fields.get("cnonce", ""),
                                 fields["qop"], ha2]))
    else:
        expected = md5("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2))
    return fields.get("username") == "acap-user" and fields.get("response") == expected


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        self.route(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

    def route(self, body):
        with lock:
            denied = state["deny"] > 0
            state["deny"] = max(0, state["deny"] - 1)
        if denied or not authorized(self.headers.get("Authorization"), self.command, self.path):
            challenge = ('Basic realm="%s"' % REALM if state["auth"] == "basic"
                         else 'Digest realm="%s", nonce="%s", qop="auth"' % (REALM, NONCE))
            self.reply(401, b"unauthorized", [("WWW-Authenticate", challenge)])
            return
        print("request %s %s %s" % (self.command, self.path, body.decode(errors="replace")), flush=True)
        with lock:
            forced, state["status"] = state["status"], None
        if forced:
            self.reply(forced, b"forced")
            return
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/axis-cgi/param.cgi":
            self.reply(404, b"no such path")
            return
        if self.command == "GET":
            query = urllib.parse.parse_qs(url.query)
            name = query.get("group", [""])[0]
            with lock:
                value = state["values"].get(name)
            if value is None:
                self.reply(200, b"# Error: Error -1 getting param in group '%s'\n" % name.encode())
            else:
                self.reply(200, ("root.Quillvista.%s=%s\n" % (name, value)).encode())
            return
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        for key, values in form.items():
            if key != "action":
                with lock:
                    state["values"][key] = values[0]
        self.reply(200, b"OK")


def serve_bus(ready):
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        (user,) = parameters.unpack()
        if user != "acap-user":
            invocation.return_dbus_error("com.axis.HTTPConf1.Error", "unknown account")
            return
        with lock:
            password = state["password"]
        invocation.return_value(GLib.Variant("(s)", ("acap-user:" + password,)))

    def on_bus(connection, name):
        connection.register_object("/com/axis/HTTPConf1/VAPIXServiceAccounts1", node.interfaces[0], on_call)

    Gio.bus_own_name(Gio.BusType.SYSTEM, "com.axis.HTTPConf1", Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda *a: ready.set(), lambda *a: os._exit(3))
    loop.run()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth", default="basic")
    parser.add_argument("--password", default="s3cret")
    args = parser.parse_args()
    state["auth"] = args.auth
    state["password"] = args.password
    ready = threading.Event()
    threading.Thread(target=serve_bus, args=(ready,), daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.12", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ready.wait(20)
    print("port %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        command, _, value = line.strip().partition(" ")
        with lock:
            if command == "password":
                state["password"] = value
            elif command == "status":
                state["status"] = int(value)
            elif command == "deny":
                state["deny"] = int(value)
            elif command == "auth":
                state["auth"] = value
        print("done " + command, flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
