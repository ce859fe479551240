#!/usr/bin/python3
"""Sound against picture in a recorded view of a source with sync marks
(rtspSource.py --marks: white picture and sound on at each whole second).

Decodes the file with ffprobe and finds the instants the picture turns white
and the sound comes on; pairs each picture onset with the nearest sound onset
(within --window seconds). Only whole marks count: a low run and a high
run of at least 0.4 s each. Prints one JSON line: the median offset in milliseconds
(sound minus picture, positive: the sound comes late), the pairs found, and
the picture onset of each pair (seconds) and the presentation times of the
pictures in decode output order.

--cuts: the file joins sources of different B-frame depths (a switcher's
output). A join can show a mark that no source made: the new source's
picture may come in white, and its sound comes in a sound packet or so later,
after the old source's sound that already went out; when the new source's
sound is on by then, that cut-in reads as the mark's sound onset. So only
marks whose low run before and high run after (0.4 s each) lie wholly within
one source's showing count; the joins are the key frames that begin pictures
of another B-frame depth.
"""
import argparse
import json
import statistics
import subprocess
import sys


# A whole mark: at least this long (seconds) without it, then with it (a mark
# lasts half a second).
LEAST = 0.4


def rows_of(arguments, entries, value=float):
    """ffprobe's rows of (presentation time, value) for the entries asked."""
    out = subprocess.run(["ffprobe", "-v", "error"] + arguments + ["-show_entries", entries, "-of", "csv=p=0"],
                         capture_output=True, text=True, timeout=120)
    rows = []
    for line in out.stdout.splitlines():
        parts = line.split(",")
        try:
            rows.append((float(parts[0]), value(parts[1])))
        except (ValueError, IndexError):
            continue
    return rows


def probe(graph, entries):
    return rows_of(["-f", "lavfi", "-i", graph], entries)


def onsets(rows, high, low, least=LEAST):
    """Instants a mark begins: a low run, then a high run, each lasting at
    least `least` seconds (a mark lasts half a second; a cut between two
    sources, as a switcher makes, starts runs that are shorter)."""
    runs = []  # [level, first time, last time]
    for t, v in rows:
        level = 1 if v >= high else 0 if v <= low else None
        if level is None:
            continue
        if runs and runs[-1][0] == level:
            runs[-1][2] = t
        else:
            runs.append([level, t, t])
    step = min((b[0] - a[0] for a, b in zip(rows, rows[1:]) if b[0] > a[0]), default=0)
    found = []
    for before, run, after in zip(runs, runs[1:], runs[2:]):
        if before[0] == 0 and run[0] == 1 and before[2] - before[1] + step >= least and \
                after[1] - run[1] >= least:
            found.append(run[1])
    return found


def joins(name):
    """Presentation times of the key frames where the B-frame depth changes:
    the pictures from one key frame to the next have the depth of their
    longest run of B pictures; a lone key frame has none and joins nothing."""
    pictures = rows_of(["-select_streams", "v", name], "frame=pts_time,pict_type", str.strip)
    pictures.sort()
    groups = []  # [first presentation time, depth]
    run = 0
    for t, kind in pictures:
        if kind == "I" or not groups:
            groups.append([t, 0])
            run = 0
        elif kind == "B":
            run += 1
            groups[-1][1] = max(groups[-1][1], run)
        else:
            run = 0
    found = []
    depth = 0
    for start, group_depth in groups:
        if group_depth == 0:
            continue
        if depth and group_depth != depth:
            found.append(start)
        depth = group_depth
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--window", type=float, default=0.5)
    p.add_argument("--cuts", action="store_true")
    args = p.parse_args()
    name = args.file.replace("\\\\", "\\\\\\\\").replace(":", "\\\\:").replace("'", "\\\\'")
    frames = probe("movie=%s,signalstats" % name, "frame=pts_time:frame_tags=lavfi.signalstats.YAVG")
    sound = probe("amovie=%s,asetnsamples=n=80:p=0,astats=metadata=1:reset=1" % name,
                  "frame=pts_time:frame_tags=lavfi.astats.Overall.RMS_level")
    pictures = onsets(frames, 128, 64)
    tones = onsets([(t, v) for t, v in sound], -30, -60)
    pairs = []
    pair_times = []
    cuts = joins(args.file) if args.cuts else []
    for v in pictures:
        if any(v - LEAST < c <= v + LEAST for c in cuts):
            continue
        near = min(tones, key=lambda a: abs(a - v), default=None)
        if near is not None and abs(near - v) < args.window:
            pairs.append(round((near - v) * 1000))
            pair_times.append(v)
    result = {"offset_ms": statistics.median(pairs) if pairs else None, "pairs": pairs, "pair_times": pair_times,
              "cuts": cuts, "frames": len(frames), "picture_onsets": pictures[:8], "sound_onsets": tones[:8],
              "pts": [t for t, _ in frames]}
    print(json.dumps(result))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
