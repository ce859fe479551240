#!/usr/bin/python3
"""Stand-in of the baseball data service for this host: plays scripted games
on 127.0.0.1 in the data format the baseball widgets read.

  GET /matches              the match list (JSON array)
  GET /ott?gameId=N         the live ("OTT") data of game N
  GET /control?...          steers the script, answers the current settings:
      elapsed=S   the game of id 4711 started S seconds ago (negative: starts in -S s)
      speed=F     script seconds per wall-clock second (default 1)
      mode=M      normal | slow | malformed | down
      delay=S     seconds a slow answer waits (default 15)
      target=T    list | ott | both: which answers the mode affects (default both)
      pad=N       the answers the target names are padded to at least N bytes
                  with a member (an element in the list) of zeros: valid but
                  far larger than real data (0: no padding, the default)

Game 4711 plays nine innings of 60 script seconds per half-inning (four
batters of 15 seconds each), then stays final. Game 4712 is postponed: it is
in the list, but its live data answer 404.

Usage: baseballDataService.py [--port N] [--elapsed S] [--speed F] [--exit-on-eof]
The chosen port is printed as "listening on N".
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

HALF = 60      # script seconds per half-inning
BATTER = 15    # script seconds per batter
INNINGS = 9

HOME = [["Home %d" % i, str(10 + i), ["P", "C", "1B", "2B", "3B", "SS", "LF", "CF", "RF"][i - 1], "", "", ""]
        for i in range(1, 10)]
AWAY = [["Away %d" % i, str(20 + i), ["P", "C", "1B", "2B", "3B", "SS", "LF", "CF", "RF"][i - 1], "", "", ""]
        for i in range(1, 10)]

state = {"anchor": time.time(), "speed": 1.0, "mode": "normal", "delay": 15.0, "target": "both", "pad": 0}
lock = threading.Lock()


def runs(inning, home):
    return 1 if (inning * 7 + (3 if home else 0)) % 4 == 0 else 0


def script_seconds():
    with lock:
        return (time.time() - state["anchor"]) * state["speed"]


def start_date():
    with lock:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(state["anchor"]))


def match_list():
    base = {"startDate": start_date(), "homeTeamCode": "HOM", "awayTeamCode": "AWY",
            "homeLabel": "Home Hawks", "awayLabel": "Away Owls", "innings": INNINGS}
    return [dict(base, gameId=4700), dict(base, gameId=4711), dict(base, gameId=4712)]


def ott():
    t = script_seconds()
    data = {"gamestatus": 0, "inning": 1, "inninghalf": 1, "outs": 0, "balls": 0, "strikes": 0,
            "runner1": "0", "runner2": "0", "runner3": "0",
            "homelineup": {p[0]: p for p in HOME}, "awaylineup": {p[0]: p for p in AWAY},
            "batterstats1": "1 for 3", "batterstats2": "HR, 2 RBI"}
    half = max(0, int(t // HALF))
    finished = half >= 2 * INNINGS
    if finished:
        half = 2 * INNINGS - 1
    inning, home_batting = half // 2 + 1, half % 2 == 1
    within = 0 if finished else max(0.0, t - half * HALF)
    batter_no = int(within // BATTER)
    pitch = int(within % BATTER)
    batting, fielding = (HOME, AWAY) if home_batting else (AWAY, HOME)
    order = (half * 4 + batter_no) % 9
    homeruns, awayruns = [0], [0]
    for i in range(1, inning + 1):
        awayruns.append(runs(i, False))
        if i < inning or home_batting:
            homeruns.append(runs(i, True))
    pitches = half * 20 + batter_no * 5 + pitch // 3
    data.update({
        "gamestatus": 2 if finished else (1 if t >= 0 else 0),
        "inning": inning, "inninghalf": 0 if home_batting else 1,
        "outs": min(batter_no, 2), "balls": min(pitch // 4, 3), "strikes": min(pitch // 6, 2),
        "runner1": "1" if batter_no % 2 else "0", "runner2": "1" if batter_no == 2 else "0", "runner3": "0",
        "homeruns": homeruns, "awayruns": awayruns,
        "runshome": sum(homeruns), "hitshome": sum(homeruns) * 2 + 1, "errorshome": 0,
        "runsaway": sum(awayruns), "hitsaway": sum(awayruns) * 2, "errorsaway": 1,
        "batter": batting[order][0], "pitcher": fielding[0][0],
        "pitcherstats2": " P,  S" if t < 0 else "%d P, %d S" % (pitches, pitches * 2 // 3),
    })
    return data


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):  # quiet: tests read their own output
        pass

    def reply(self, status, body, kind="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def padded(self, which, data):
        with lock:
            pad, target = state["pad"], state["target"]
        if pad <= 0 or target not in ("both", which):
            return json.dumps(data)
        text = json.dumps(data)
        zeros = ",".join(["0"] * max(1, (pad - len(text)) // 2))
        if which == "list":
            return text[:-1] + ',{"gameId":0,"padding":[' + zeros + "]}]"
        return text[:-1] + ',"padding":[' + zeros + "]}"

    def misbehave(self, which):
        with lock:
            mode, delay, target = state["mode"], state["delay"], state["target"]
        if target not in ("both", which) or mode == "normal":
            return False
        if mode == "slow":
            time.sleep(delay)
            return False
        if mode == "malformed":
            self.reply(200, '{"gamestatus": 1, "inning": [' if which == "ott" else '[{"gameId": "x"}, {"gameId": 4711}]')
            return True
        if mode == "down":
            self.reply(500, "service down", "text/plain")
            return True
        return False

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        if url.path == "/control":
            with lock:
                if "elapsed" in query:
                    state["anchor"] = time.time() - float(query["elapsed"]) / max(state["speed"], 1e-9)
                if "speed" in query:
                    elapsed = (time.time() - state["anchor"]) * state["speed"]
                    state["speed"] = float(query["speed"])
                    state["anchor"] = time.time() - elapsed / max(state["speed"], 1e-9)
                for key in ("mode", "target"):
                    if key in query:
                        state[key] = query[key]
                if "delay" in query:
                    state["delay"] = float(query["delay"])
                if "pad" in query:
                    state["pad"] = int(query["pad"])
                settings = dict(state)
            settings["scriptSeconds"] = script_seconds()
            self.reply(200, json.dumps(settings))
        elif url.path == "/matches":
            if not self.misbehave("list"):
                self.reply(200, self.padded("list", match_list()))
        elif url.path == "/ott":
            if self.misbehave("ott"):
                return
            if query.get("gameId") == "4711":
                self.reply(200, self.padded("ott", ott()))
            else:
                self.reply(404, "no live data", "text/plain")
        else:
            self.reply(404, "not found", "text/plain")


def main():
    parser = argparse.ArgumentParser(description="Scripted baseball data service on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--elapsed", type=float, default=0.0)
    parser.add_argument("--speed", type=float, default=1.0)
    parser.add_argument("--exit-on-eof", action="store_true", help="end when standard input closes")
    args = parser.parse_args()
    state["speed"] = args.speed
    state["anchor"] = time.time() - args.elapsed / max(args.speed, 1e-9)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    if args.exit_on_eof:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
