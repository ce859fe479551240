#!/usr/bin/python3
"""End-to-end relay benchmark: one 720p25 4 Mbit/s constant-bit-rate H.264 +
AAC source (GStreamer's RTSP server) pulled once by each relay and played by N
readers over TCP-interleaved RTSP on loopback:
  - gst: GStreamer's RTSP server relaying the source (depayload, payload again);
  - tn:  quillvista_tn pulling the source as a stream with a persistent live
         alias (key-frame buffer on).
For every N, both relays are measured in the same run, one after the other,
by rtspLoad (one process, non-blocking sockets); a reference reader plays the
source directly, so the ratio is the packets each reader received over what
the source sent in the same window. Readers per core = N x ratio / relay CPU.

usage: relayEndToEnd.py --bin BUILD/bin [--readers 100,500,1000] [--seconds 20]
                        [--relays gst,tn] [--memory]
--memory: instead, 200 readers of quillvista_tn's alias play, stop reading for
          20 s and disconnect; the server's resident memory is printed at
          start, while playing, while stalled and after they left.
Run on demand (make bench-relay); never part of CI.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_SCRIPT = os.path.join(HERE, "..", "..", "tests", "e2e", "pull", "rtspSource.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_peer(command):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        if line.startswith("PORT "):
            return process, int(line.split()[1])
    raise RuntimeError("peer did not start: " + " ".join(command))


def post(port, target, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=json.dumps(body).encode(),
                                     method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.status


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class MediaServer:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="qvbench")
        self.api = free_port()
        self.rtsp = free_port()
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"RTSP_address": "127.0.0.1", "RTSP_port": self.rtsp, "API_address": "127.0.0.1",
                       "API_port": self.api, "API_username": "", "API_pass": "", "log_level": os.environ.get("QV_BENCH_LOG_LEVEL", "warning"),
                       "log_file_path": os.path.join(self.dir, "server.log")}, f)
        self.log = open(os.path.join(self.dir, "console.log"), "w")
        # Run under a name of its own: the overlay program (run by tests on the
        # same machine) ends every process named quillvista_tn.
        copy = os.path.join(self.dir, "tn_under_bench")
        shutil.copy(binary, copy)
        self.process = subprocess.Popen([copy, os.path.join(self.dir, "server.pid"),
                                         os.path.join(self.dir, "config.json")],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                if post(self.api, "/api/check", {}) == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("media server did not start")

    def stop(self):
        if self.process.poll() is not None:
            print(f"media server ended during the run with exit status {self.process.returncode}", flush=True)
        self.process.terminate()
        self.process.wait(10)
        self.log.close()
        if os.environ.get("QV_BENCH_KEEP"):
            print("server files kept in " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def run_load(loadgen, url, readers, seconds, pid, reference, label, stall=0):
    command = [loadgen, "--url", url, "--readers", str(readers), "--seconds", str(seconds),
               "--warmup", "3", "--threads", "4", "--reference", reference, "--pid", str(pid),
               "--label", label]
    if stall:
        command += ["--stall", str(stall)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds + stall + 180)
    line = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else "label=" + label + " failed"
    return dict(field.split("=", 1) for field in line.split() if "=" in field), line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--readers", default="100,500,1000")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--relays", default="gst,tn")
    parser.add_argument("--memory", action="store_true")
    args = parser.parse_args()
    loadgen = os.path.join(args.bin, "rtspLoad")

    source, source_port = start_peer(["/usr/bin/python3", SOURCE_SCRIPT, "--size", "1280x720",
                                      "--bitrate", "4000", "--hrd"])
    source_url = f"rtsp://127.0.0.1:{source_port}/test"
    peers = [source]
    server = None
    try:
        server = MediaServer(os.path.join(args.bin, "quillvista_tn"))
        assert post(server.api, "/api/stream/add", {"rtsp_url": source_url, "stream_name": "cam"}) == 200
        assert post(server.api, "/api/alias/add_live",
                    {"alias_name": "relay", "stream_name": "cam", "timeout": 86400, "persistent": True,
                     "buffer": True}) == 200
        relays = {"tn": (f"rtsp://127.0.0.1:{server.rtsp}/relay", server.process.pid)}
        if "gst" in args.relays and not args.memory:
            gst, gst_port = start_peer(["/usr/bin/python3", os.path.join(HERE, "gstRelay.py"),
                                        "--source", source_url])
            peers.append(gst)
            relays["gst"] = (f"rtsp://127.0.0.1:{gst_port}/relay", gst.pid)
        time.sleep(3)

        if args.memory:
            start = rss_mb(server.process.pid)
            fields, line = run_load(loadgen, relays["tn"][0], 200, 10, server.process.pid, source_url,
                                    "tn-stall", stall=20)
            print(line, flush=True)
            after = []
            for wait in (1, 5, 10, 20):
                time.sleep(wait - (after[-1][0] if after else 0))
                after.append((wait, rss_mb(server.process.pid)))
            print(f"memory_mb start={start:.1f} playing={float(fields.get('rss_mb', 0)):.1f} "
                  f"stalled={float(fields.get('stalled_rss_mb', 0)):.1f} " +
                  " ".join(f"after_{w}s={m:.1f}" for w, m in after), flush=True)
            return

        table = []
        for n in [int(x) for x in args.readers.split(",")]:
            for name in [r for r in args.relays.split(",") if r in relays]:
                url, pid = relays[name]
                fields, line = run_load(loadgen, url, n, args.seconds, pid, source_url, name)
                print(line, flush=True)
                table.append((n, name, fields))
                time.sleep(3)
        print("\n| N | relay | ratio | seq loss | CPU % | readers/core | RSS MB | load |")
        print("|---|---|---|---|---|---|---|---|")
        for n, name, f in table:
            print(f"| {n} | {name} | {f.get('ratio')} | {f.get('loss')} | {f.get('cpu_pct')} | "
                  f"{f.get('readers_per_core')} | {f.get('rss_mb')} | {f.get('load')} |")
    finally:
        if server:
            server.stop()
        for peer in peers:
            peer.stdin.close()
            try:
                peer.wait(5)
            except subprocess.TimeoutExpired:
                peer.kill()


if __name__ == "__main__":
    sys.exit(main())
