#!/usr/bin/python3
"""An independent reader of recording segment files, for the tests.

  segmentReader.py check FILE [--decode OUT.h264] [--no-index]
      Reads the header (versions 0-4), the SDP, every interleaved packet, the
      key-frame index and the footer, checks them against each other and prints
      a JSON summary. With --decode it also writes the video as an H.264
      Annex B stream (parameter sets from the SDP first) and has ffmpeg decode
      it; decoding errors fail the check. --no-index accepts a file without
      index and footer (cut short by a crash or a full disk).

Exit code 0 when the file is sound, 1 with a reason on stderr otherwise.
Written from the file layout alone: it shares no code with the server.
"""
import base64
import json
import re
import struct
import subprocess
import sys


class Bad(Exception):
    pass


def read_header(data):
    if len(data) < 1:
        raise Bad("empty file")
    version = data[0]
    if version <= 1:
        size = 13
        prev, sdp_len = struct.unpack_from("<QI", data, 1) if len(data) >= size else (None, None)
        start, video, audio = 0, 0, 2
    elif version == 2:
        size = 21
        if len(data) < size:
            raise Bad("short header")
        prev, start, sdp_len = struct.unpack_from("<QQI", data, 1)
        video, audio = 0, 2
    else:
        size = 23
        if len(data) < size:
            raise Bad("short header")
        prev, start, video, audio, sdp_len = struct.unpack_from("<QQBBI", data, 1)
    if sdp_len is None:
        raise Bad("short header")
    if size + sdp_len > len(data):
        raise Bad("SDP beyond the end of the file")
    sdp = data[size:size + sdp_len].decode("utf-8", "replace")
    return {"version": version, "previous_segment_start": prev, "segment_start": start,
            "video_channel": video, "audio_channel": audio, "sdp": sdp}, size + sdp_len


def read_footer(data, data_start):
    if len(data) < data_start + 12:
        return None
    count, total = struct.unpack_from("<IQ", data, len(data) - 12)
    index_bytes = 16 * count + 12
    if total != len(data) or index_bytes > len(data) - data_start:
        return None
    base = len(data) - index_bytes
    entries = [struct.unpack_from("<QQ", data, base + 16 * i) for i in range(count)]
    return {"count": count, "total": total, "entries": entries, "index_start": base}


def nal_types(payload):
    """(first NAL type, is key frame start) of one H.264 RTP payload."""
    if not payload:
        return None, False
    t = payload[0] & 0x1F
    if t == 28 and len(payload) >= 2:  # FU-A
        return payload[1] & 0x1F, bool(payload[1] & 0x80) and (payload[1] & 0x1F) == 5
    if t == 24:  # STAP-A
        pos, key = 1, False
        while pos + 2 <= len(payload):
            n = payload[pos] << 8 | payload[pos + 1]
            if n and pos + 2 < len(payload) and payload[pos + 2] & 0x1F == 5:
                key = True
            pos += 2 + n
        return 24, key
    return t, t == 5


def rtp_payload(packet):
    if len(packet) < 12:
        raise Bad("RTP packet shorter than its header")
    csrc = packet[0] & 0x0F
    off = 12 + 4 * csrc
    end = len(packet)
    if packet[0] & 0x10 and off + 4 <= end:  # header extension
        off += 4 + 4 * (packet[off + 2] << 8 | packet[off + 3])
    if packet[0] & 0x20 and end > off:  # padding
        end -= packet[end - 1]
    if off > end:
        raise Bad("RTP header beyond the packet")
    return packet[off:end]


def annexb(packets, sdp):
    """The video as Annex B. Parameter sets or SEI after the last picture (a
    segment ends just before the next key frame, whose parameter sets may
    precede it in packets of their own) form no picture and are left out."""
    units = []
    m = re.search(r"sprop-parameter-sets=([^;\s]+)", sdp)
    if m:
        for part in m.group(1).split(","):
            units.append(bytearray(base64.b64decode(part + "=" * (-len(part) % 4))))
    for payload in packets:
        t = payload[0] & 0x1F
        if 1 <= t <= 23:
            units.append(bytearray(payload))
        elif t == 24:
            pos = 1
            while pos + 2 <= len(payload):
                n = payload[pos] << 8 | payload[pos + 1]
                units.append(bytearray(payload[pos + 2:pos + 2 + n]))
                pos += 2 + n
        elif t == 28 and len(payload) >= 2:
            if payload[1] & 0x80:
                units.append(bytearray([(payload[0] & 0xE0) | (payload[1] & 0x1F)]))
            if units:
                units[-1] += payload[2:]
    while units and units[-1] and units[-1][0] & 0x1F not in (1, 5):
        units.pop()
    return b"".join(b"\x00\x00\x00\x01" + bytes(u) for u in units)


def check(path, decode_to, index_required):
    data = open(path, "rb").read()
    header, data_start = read_header(data)
    footer = read_footer(data, data_start)
    if footer is None and index_required:
        raise Bad("no index and footer")
    data_end = footer["index_start"] if footer else len(data)
    channels = (header["video_channel"], header["audio_channel"])
    pos, starts, counts, video_payloads = data_start, {}, {"video": 0, "audio": 0}, []
    while pos < data_end:
        if data_end - pos < 4:
            if footer:
                raise Bad("partial packet head before the index")
            break  # cut short
        if data[pos] != 0x24:
            raise Bad("packet at %d does not begin with $" % pos)
        ch, length = data[pos + 1], data[pos + 2] << 8 | data[pos + 3]
        if pos + 4 + length > data_end:
            if footer:
                raise Bad("packet at %d runs into the index" % pos)
            break
        if ch not in channels:
            raise Bad("packet at %d on channel %d, not a recorded RTP channel" % (pos, ch))
        packet = data[pos + 4:pos + 4 + length]
        payload = rtp_payload(packet)
        kind = "video" if ch == channels[0] else "audio"
        counts[kind] += 1
        key = False
        if kind == "video":
            video_payloads.append(payload)
            key = nal_types(payload)[1]
        starts[pos] = (kind, key)
        pos += 4 + length
    summary = dict(header)
    del summary["sdp"]
    summary.update({"sdp_length": len(header["sdp"]), "packets": len(starts),
                    "video_packets": counts["video"], "audio_packets": counts["audio"],
                    "index_entries": footer["count"] if footer else 0, "file_size": len(data)})
    if footer:
        last_time = -1
        for offset, media_time in footer["entries"]:
            if offset not in starts:
                raise Bad("index offset %d is not a packet start" % offset)
            if starts[offset] != ("video", True):
                raise Bad("index offset %d is not a video key-frame packet" % offset)
            if media_time < last_time:
                raise Bad("index media times go backwards")
            last_time = media_time
        key_starts = [p for p, v in sorted(starts.items()) if v == ("video", True)]
        summary["key_frame_packets"] = len(key_starts)
    if decode_to:
        stream = annexb(video_payloads, header["sdp"])
        with open(decode_to, "wb") as f:
            f.write(stream)
        run = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-f", "h264", "-i", decode_to,
                              "-f", "framemd5", "-"], capture_output=True, text=True, timeout=120)
        frames = sum(1 for line in run.stdout.splitlines() if line and not line.startswith("#"))
        if run.returncode != 0 or run.stderr.strip() or frames == 0:
            raise Bad("ffmpeg could not decode the video: %s" % run.stderr.strip()[:500])
        summary["decoded_frames"] = frames
    return summary


def main(argv):
    if len(argv) < 3 or argv[1] != "check":
        print(__doc__, file=sys.stderr)
        return 2
    decode_to = None
    if "--decode" in argv:
        decode_to = argv[argv.index("--decode") + 1]
    try:
        summary = check(argv[2], decode_to, "--no-index" not in argv)
    except (Bad, struct.error) as e:
        print("bad segment: %s" % e, file=sys.stderr)
        return 1
    print(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
