#!/usr/bin/python3
"""Plays the media server's live view in headless Chromium.

Serves liveView.html on a free loopback port, opens it in Debian's chromium
with the media server's port and an alias, and collects the page's reports
(POST /report) until the player's currentTime passed a target or the time is
up (the browser's own start may take several seconds). Prints one JSON line: the largest
currentTime seen, the number of reports and the last report.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
reports = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith("/liveView.html"):
            self.send_error(404)
            return
        with open(os.path.join(HERE, "liveView.html"), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        try:
            reports.append(json.loads(data))
        except ValueError:
            pass
        self.send_response(204)
        self.end_headers()

    def log_message(self, format, *args):
        if os.environ.get("QV_BROWSER_LOG"):
            sys.stderr.write(format % args + "\n")


def end_browser(browser):
    """Ends Chromium, then whatever of its session is left (its helpers)."""
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    browser.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--alias", required=True)
    p.add_argument("--seconds", type=float, default=60, help="longest wait, browser start included")
    p.add_argument("--target", type=float, default=5, help="stop once currentTime passed this")
    args = p.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = "http://127.0.0.1:%d/liveView.html?port=%d&alias=%s" % (
        server.server_address[1], args.port, args.alias)
    # The profile and Chromium's own temporary files (its org.chromium.Chromium.*
    # folders, which it makes in TMPDIR) live in one folder that goes with the
    # run, also when the test's time limit ends it (SIGTERM).
    scratch = tempfile.mkdtemp(prefix="qvchromium")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        profile = os.path.join(scratch, "profile")
        tmp = os.path.join(scratch, "tmp")
        os.mkdir(profile)
        os.mkdir(tmp)
        # Its own session, so that its helpers, which would write on in the
        # folder, end with it.
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--no-zygote", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run",
             "--mute-audio", "--autoplay-policy=no-user-gesture-required",
             "--user-data-dir=" + profile, "--enable-logging=stderr", page],
            stdout=subprocess.DEVNULL, stderr=open(os.environ.get("QV_BROWSER_LOG", os.devnull), "w"),
            env=dict(os.environ, TMPDIR=tmp), start_new_session=True)
        try:
            end = time.time() + args.seconds
            while time.time() < end and browser.poll() is None:
                if any(r.get("time", 0) > args.target for r in reports):
                    break
                time.sleep(0.25)
        finally:
            end_browser(browser)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    server.shutdown()
    best = max([r.get("time", 0) for r in reports] or [0])
    print(json.dumps({"max_time": best, "reports": len(reports),
                      "last": reports[-1] if reports else None}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
