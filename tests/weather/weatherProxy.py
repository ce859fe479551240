"""Stand-in for the weather proxy at the "ServerURL" parameter (run with Debian's
/usr/bin/python3). It answers the program's weather requests

  GET /index.php?p=Quillvista&a=AccuWeatherProxy&serial_number=<serial>&q=<path>

with the JSON fixtures beside it, the way the real proxy forwards <path> to
AccuWeather: fixtures/current.json for "/currentconditions/v1/<key>...",
fixtures/forecast5.json for "/forecasts/v1/daily/5day/<key>..." and its first
day for "1day". With "metric=false" the forecast is given in Fahrenheit, miles
per hour and inches. Answers are gzip-compressed when the request accepts it.

  --port N         listen on 127.0.0.1:N (default: a free port)
  --stdin-ends     end when standard input closes (tests: it never outlives them)

The first line of standard output is the port. Steering and counting over HTTP:

  /control?mode=normal|slow|error|malformed|drop|huge[&delay=<seconds>]
      slow: answer after <delay> seconds (default 3); error: status 500 with
      an error object; malformed: a cut-off JSON text; drop: close without an
      answer; huge: 4 MiB of JSON (1 KiB once compressed)
  /stats           {"total": n, "current": n, "forecast1": n, "forecast5": n,
                    "last": "<last q>", "serial": "<last serial_number>",
                    "gzip": n (answers sent compressed)}
  /reset           counts to 0, mode normal
"""

import copy
import gzip
import http.server
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")

lock = threading.Lock()
state = {}


def reset():
    with lock:
        state.clear()
        state.update(total=0, current=0, forecast1=0, forecast5=0, gzip=0, last="", serial="",
                     mode="normal", delay=3.0)


def load(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return json.load(f)


def imperial(forecast):
    out = copy.deepcopy(forecast)
    for day in out.get("DailyForecasts", []):
        for bound in ("Minimum", "Maximum"):
            t = day["Temperature"][bound]
            t["Value"] = round(t["Value"] * 9 / 5 + 32, 1)
            t["Unit"] = "F"
            t["UnitType"] = 18
        for part in ("Day", "Night"):
            p = day.get(part, {})
            for wind in ("Wind", "WindGust"):
                if wind in p:
                    s = p[wind]["Speed"]
                    s["Value"] = round(s["Value"] / 1.609344, 1)
                    s["Unit"] = "mi/h"
            for amount in ("Rain", "Snow"):
                if amount in p:
                    p[amount]["Value"] = round(p[amount]["Value"] / 25.4, 2)
                    p[amount]["Unit"] = "in"
    return out


def answer_for(path):
    """(counter name, JSON value) for an AccuWeather path, or (None, None)."""
    parsed = urllib.parse.urlsplit(path)
    query = urllib.parse.parse_qs(parsed.query)
    if parsed.path.startswith("/currentconditions/v1/"):
        return "current", load("current.json")
    for days, name in (("1", "forecast1"), ("5", "forecast5")):
        if parsed.path.startswith("/forecasts/v1/daily/%sday/" % days):
            forecast = load("forecast5.json")
            forecast["DailyForecasts"] = forecast["DailyForecasts"][: int(days)]
            if query.get("metric", ["false"])[0] != "true":
                forecast = imperial(forecast)
            return name, forecast
    return None, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json; charset=utf-8"):
        compress = "gzip" in self.headers.get("Accept-Encoding", "")
        if compress:
            body = gzip.compress(body)
            with lock:
                state["gzip"] += 1
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if compress:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/stats":
            with lock:
                stats = {k: v for k, v in state.items() if k not in ("mode", "delay")}
            self.send(200, json.dumps(stats).encode())
        elif url.path == "/reset":
            reset()
            self.send(200, b"{}")
        elif url.path == "/control":
            with lock:
                state["mode"] = query.get("mode", ["normal"])[0]
                state["delay"] = float(query.get("delay", ["3"])[0])
            self.send(200, b"{}")
        elif url.path == "/index.php" and query.get("a") == ["AccuWeatherProxy"]:
            self.proxy(query)
        else:
            self.send(404, b'{"Code":"NotFound"}')

    def proxy(self, query):
        path = query.get("q", [""])[0]
        name, value = answer_for(path)
        with lock:
            state["total"] += 1
            state["last"] = path
            state["serial"] = query.get("serial_number", [""])[0]
            if name:
                state[name] += 1
            mode, delay = state["mode"], state["delay"]
        if mode == "slow":
            time.sleep(delay)
        if mode == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if mode == "error":
            self.send(500, b'{"Code":"ServiceError","Message":"The proxy could not reach the weather service."}')
            return
        if name is None:
            self.send(400, b'{"Code":"400","Message":"Unknown path"}')
            return
        text = json.dumps(value).encode()
        if mode == "malformed":
            text = text[: len(text) // 2]
        elif mode == "huge":
            text = b"[" + b" " * (4 * 1024 * 1024) + b"{}]"
        self.send(200, text)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that give up on an answer (too large, too slow) are expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


def main():
    port = 0
    stdin_ends = False
    args = sys.argv[1:]
    while args:
        arg = args.pop(0)
        if arg == "--port" and args:
            port = int(args.pop(0))
        elif arg == "--stdin-ends":
            stdin_ends = True
        else:
            sys.exit(__doc__)
    reset()
    server = Server(("127.0.0.1", port), Handler)
    print(server.server_address[1], flush=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        if stdin_ends:
            sys.stdin.read()
        else:
            thread.join()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
