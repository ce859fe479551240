/* Many RTSP players in one process, for the end-to-end relay benchmark.
 *
 * Each reader connects over TCP, plays the URL with OPTIONS, DESCRIBE, SETUP
 * (TCP-interleaved, one channel pair per track) and PLAY, then counts the RTP
 * packets it receives and the gaps in their sequence numbers, per channel.
 * Readers are spread over a few threads, each with its own epoll set and
 * non-blocking sockets; payload bytes are skipped, never stored.
 *
 * One optional reference reader plays the source directly: its packet count
 * over the measuring window is what every relayed reader should have received.
 * With --pid, the relay's CPU time (all its threads) and resident memory are
 * read from /proc at the window's edges.
 *
 * usage: rtspLoad --url rtsp://127.0.0.1:P/path --readers N [--seconds S]
 *          [--warmup S] [--threads T] [--reference URL] [--pid PID]
 *          [--stall S] [--label TEXT]
 * --stall S: after the window, every reader stops reading for S seconds and
 *            then all disconnect at once (the relay's memory is printed at the
 *            end of the stall).
 * Prints one line of "key=value" fields. Exit code 0 when every reader played.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxTracks = 4, kTextCap = 16384, kReadChunk = 256 * 1024, kStartingAtOnce = 32 };

/* Each step names the request whose reply is awaited, and StepConnect is 0, so a reader fresh from
   calloc starts there. StepPlaying and StepFailed are the two outcomes main waits for during
   set-up. */
enum Step { StepConnect, StepOptions, StepDescribe, StepSetup, StepPlay, StepPlaying, StepFailed };

struct Reader {
  int fd;
  int step;
  int cseq;
  /* Index of the track whose SETUP is in flight; it also fixes the track's channel pair. */
  int setupIndex;
  int trackCount;
  /* Text after "a=control:" for each track, either a full URL or a name relative to base. */
  char controls[kMaxTracks][512];
  /* Empty until a SETUP reply names a session; from then on sendRequest adds it to each request. */
  char session[128];
  char base[512];
  /* Reply text being collected (outside interleaved frames). */
  char text[kTextCap];
  /* Zero also means "between messages", the one place where a '$' is taken as the start of a
     frame. */
  int textLength;
  /* Interleaved frame being skipped: its first 8 bytes are kept. */
  int inFrame;
  /* Bytes 0 to 3 are '$', the channel and the big-endian length; bytes 4 to 7 are the start of the
     RTP header, with the sequence number in 6 and 7. */
  uint8_t head[8];
  uint32_t headLength;
  uint32_t frameLeft; /* bytes of the frame still to come, after the head */
  uint32_t frameSize; /* 4 + payload length */
  /* Counters: packets over the whole run and within the window. */
  uint64_t packets;
  uint64_t windowPackets;
  uint64_t windowLost;
  /* Counts whole frames, so the 4-byte interleaved prefix is included. */
  uint64_t windowBytes;
  int haveSequence[256];
  uint16_t lastSequence[256];
};

/* Copied into each worker, but the pointers refer to main's host buffers and argv. They stay valid
   because main joins the workers before it returns. */
struct Shared {
  const char* host;
  int port;
  const char* path; /* "/alias" */
  const char* url;
};

static volatile int g_window;   /* 1 while the window runs */
static volatile int g_stalled;  /* 1: readers no longer read */
/* Workers look at this once per round of their loop, so they end within about one epoll timeout,
   not at once. */
static volatile int g_stop;

/* One thread with its own epoll set. The readers array has room for every reader of the run, so
   main can append to it while the thread runs without moving it. */
struct Worker {
  pthread_t thread;
  int epoll;
  struct Reader** readers;
  int count;
  struct Shared shared;
};

/* Monotonic, so a change of the wall clock can't stretch or shrink the window. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* Splits the URL without changing it: the host is copied, while path points into url, which must
   outlive it. After the scheme, "cam:8554/live" gives host "cam", port 8554 and path "/live";
   without a port it is 554. A URL with no slash after the host, or a host that doesn't fit with
   its terminator, returns -1. */
static int parseUrl(const char* url, char* host, size_t hostSize, int* port, const char** path) {
  if (strncmp(url, "rtsp://", 7) != 0) return -1;
  const char* h = url + 7;
  const char* slash = strchr(h, '/');
  const char* colon = strchr(h, ':');
  if (!slash) return -1;
  *port = 554;
  size_t n = (size_t)(slash - h);
  /* A colon after the slash belongs to the path and is not a port separator. */
  if (colon && colon < slash) {
    *port = atoi(colon + 1);
    n = (size_t)(colon - h);
  }
  if (n >= hostSize) return -1;
  memcpy(host, h, n);
  host[n] = 0;
  *path = slash;
  return 0;
}

static void sendText(struct Reader* r, const char* text) {
  size_t length = strlen(text);
  /* Requests are small and the socket's buffer is empty at this point. */
  if (send(r->fd, text, length, MSG_NOSIGNAL) != (ssize_t)length) r->step = StepFailed;
}

/* Numbers the request and adds the session once there is one. The extra text must be complete
   header lines, each with its own CRLF, since only the closing blank line is added here. */
static void sendRequest(struct Reader* r, const char* method, const char* url, const char* extra) {
  char request[2048];
  snprintf(request, sizeof request, "%s %s RTSP/1.0\r\nCSeq: %d\r\nUser-Agent: rtspLoad\r\n%s%s%s\r\n",
           method, url, ++r->cseq, r->session[0] ? "Session: " : "", r->session[0] ? r->session : "",
           r->session[0] ? "\r\n" : "");
  /* Steps back over the blank line just written, so that the extra headers land before it and the
     new blank line ends the request. */
  size_t used = strlen(request) - 2;
  snprintf(request + used, sizeof request - used, "%s\r\n", extra ? extra : "");
  sendText(r, request);
}

/* Walks the reply line by line and copies the value of the first header that matches, ignoring
   case. A value too long for out is cut; a missing header returns NULL and leaves out untouched. */
static const char* headerValue(const char* text, const char* key, char* out, size_t outSize) {
  size_t keyLength = strlen(key);
  for (const char* line = text; line && *line; line = strstr(line, "\r\n")) {
    if (line[0] == '\r') line += 2;
    /* The colon must follow the key directly, so a longer header name with the same beginning
       doesn't match. */
    if (strncasecmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      const char* v = line + keyLength + 1;
      while (*v == ' ') ++v;
      size_t n = strcspn(v, "\r\n");
      if (n >= outSize) n = outSize - 1;
      memcpy(out, v, n);
      out[n] = 0;
      return out;
    }
    /* The blank line ends the headers; without this stop, lines of the SDP body could be taken for
       headers. */
    if (line[0] == '\r' && line[1] == '\n') break;
  }
  return NULL;
}

/* A full control URL is used as it stands; a relative one is joined to base with exactly one
   slash, so bases ending in "/cam" and "/cam/" both give "/cam/trackID=1". */
static void trackUrl(const struct Reader* r, int index, char* out, size_t outSize) {
  const char* control = r->controls[index];
  if (strncmp(control, "rtsp://", 7) == 0) {
    snprintf(out, outSize, "%s", control);
  } else {
    size_t n = strlen(r->base);
    snprintf(out, outSize, "%s%s%s", r->base, (n && r->base[n - 1] == '/') ? "" : "/", control);
  }
}

static void sendSetup(struct Reader* r) {
  char url[600];
  char transport[128];
  trackUrl(r, r->setupIndex, url, sizeof url);
  /* Track 0 gets channels 0-1, track 1 gets 2-3. onFrame relies on this: even channels carry RTP,
     odd ones RTCP. */
  snprintf(transport, sizeof transport, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n",
           2 * r->setupIndex, 2 * r->setupIndex + 1);
  sendRequest(r, "SETUP", url, transport);
}

/* One complete reply in r->text (head and body). */
static void onReply(struct Reader* r, const struct Shared* s, const char* body) {
  int status = 0;
  /* During set-up, any status but 200 fails the reader, redirects included. Once it plays, such a
     message is ignored. */
  if (sscanf(r->text, "RTSP/1.0 %d", &status) != 1 || status != 200) {
    if (r->step != StepPlaying) r->step = StepFailed;
    return;
  }
  char value[512];
  /* Only one request is in flight during set-up, so the step alone tells which reply this is and
     CSeq is not compared. */
  switch (r->step) {
    case StepOptions:
      /* The step moves on before the request is sent, because sendText may set StepFailed, and a
         later assignment would hide that. */
      r->step = StepDescribe;
      sendRequest(r, "DESCRIBE", s->url, "Accept: application/sdp\r\n");
      break;
    case StepDescribe: {
      if (headerValue(r->text, "Content-Base", value, sizeof value))
        snprintf(r->base, sizeof r->base, "%s", value);
      else
        snprintf(r->base, sizeof r->base, "%s", s->url);
      /* The controls of the media sections, in order. */
      r->trackCount = 0;
      /* Starting at the first media section passes over a session-level a=control line, which
         names no single track. */
      const char* media = strstr(body, "m=");
      while (media && r->trackCount < kMaxTracks) {
        const char* next = strstr(media + 2, "\nm=");
        const char* control = strstr(media, "a=control:");
        /* A control found beyond the next "m=" belongs to that later section. A section without
           its own control takes no slot in controls. */
        if (control && (!next || control < next)) {
          control += 10;
          size_t n = strcspn(control, "\r\n");
          if (n >= sizeof r->controls[0]) n = sizeof r->controls[0] - 1;
          memcpy(r->controls[r->trackCount], control, n);
          r->controls[r->trackCount][n] = 0;
          ++r->trackCount;
        }
        media = next ? next + 1 : NULL;
      }
      if (r->trackCount == 0) {
        r->step = StepFailed;
        return;
      }
      r->setupIndex = 0;
      r->step = StepSetup;
      sendSetup(r);
      break;
    }
    case StepSetup:
      if (!r->session[0] && headerValue(r->text, "Session", value, sizeof value)) {
        /* Drops parameters after the id: "12345678;timeout=60" becomes "12345678". */
        value[strcspn(value, ";")] = 0;
        /* value is larger than session, so the id is cut to the 127 characters that fit before it
           is copied. */
        value[sizeof r->session - 1] = 0;
        memcpy(r->session, value, strlen(value) + 1);
      }
      /* With two tracks, the first reply raises the index to 1 and sends the second SETUP; the
         second raises it to 2 and sends PLAY. */
      if (++r->setupIndex < r->trackCount) {
        sendSetup(r);
      } else {
        r->step = StepPlay;
        sendRequest(r, "PLAY", r->base, "Range: npt=now-\r\n");
      }
      break;
    case StepPlay:
      r->step = StepPlaying;
      break;
    default:
      break;
  }
}

/* Runs once per complete frame, when head holds up to its first 8 bytes. Sequence numbers are
   followed outside the window too, so the first packet inside it is already compared with its
   predecessor. */
static void onFrame(struct Reader* r) {
  const uint8_t channel = r->head[1];
  if (channel & 1) return; /* RTCP */
  ++r->packets;
  /* Read once, so that all counters treat this packet the same way even if the window opens or
     closes meanwhile. */
  const int inWindow = __atomic_load_n(&g_window, __ATOMIC_RELAXED);
  if (inWindow) {
    ++r->windowPackets;
    r->windowBytes += r->frameSize;
  }
  /* With under 4 bytes of payload, head[6] and head[7] may still hold bytes of an earlier frame,
     so no sequence number is read. */
  if (r->frameSize < 8) return;
  const uint16_t sequence = (uint16_t)(r->head[6] << 8 | r->head[7]);
  if (r->haveSequence[channel]) {
    /* The 16-bit arithmetic handles wrap-around: after 65535, a packet numbered 2 gives 2 missing
       (0 and 1). A repeated number gives 65535, which the 0x8000 limit below keeps out of the loss
       count, as it does a packet that is slightly late. */
    const uint16_t missing = (uint16_t)(sequence - r->lastSequence[channel] - 1);
    if (missing < 0x8000 && inWindow) r->windowLost += missing;
  }
  r->haveSequence[channel] = 1;
  r->lastSequence[channel] = sequence;
}

/* Separates replies from interleaved frames in a byte stream that recv may cut anywhere. All
   progress is kept in the reader, so a frame or reply can end in a later call. */
static void consume(struct Reader* r, const struct Shared* s, const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    if (r->inFrame) {
      while (r->headLength < 4 && p < end) r->head[r->headLength++] = *p++;
      if (r->headLength < 4) return;
      /* Zero means the length hasn't been decoded yet. Length bytes 0x05 0x84 are 1412, giving a
         frameSize of 1416 with 1412 bytes still to come. */
      if (r->frameSize == 0) {
        r->frameSize = 4 + ((uint32_t)r->head[2] << 8 | r->head[3]);
        r->frameLeft = r->frameSize - 4;
      }
      /* These bytes are payload, so they count against frameLeft as well; a payload shorter than 4
         bytes ends the loop early. */
      while (r->headLength < 8 && r->frameLeft > 0 && p < end) {
        r->head[r->headLength++] = *p++;
        --r->frameLeft;
      }
      size_t skip = (size_t)(end - p) < r->frameLeft ? (size_t)(end - p) : r->frameLeft;
      p += skip;
      r->frameLeft -= (uint32_t)skip;
      if (r->frameLeft > 0 || (r->headLength < 8 && r->headLength < r->frameSize)) return;
      onFrame(r);
      r->inFrame = 0;
      r->headLength = 0;
      r->frameSize = 0;
      continue;
    }
    /* The '$' is not consumed here: the frame branch stores it as head[0]. Inside a reply, a '$'
       is ordinary text. */
    if (r->textLength == 0 && *p == '$') {
      r->inFrame = 1;
      continue;
    }
    /* One byte stays free for the terminator that the string functions below need. */
    if (r->textLength >= kTextCap - 1) {
      r->step = StepFailed;
      return;
    }
    /* Taken one byte at a time so that the reply ends exactly at its last byte; frames may follow
       the PLAY reply in the same chunk. */
    r->text[r->textLength++] = (char)*p++;
    r->text[r->textLength] = 0;
    if (r->textLength < 4) continue;
    char* headEnd = strstr(r->text, "\r\n\r\n");
    if (!headEnd) continue;
    char value[32];
    const size_t headLength = (size_t)(headEnd + 4 - r->text);
    const size_t bodyLength =
        headerValue(r->text, "Content-Length", value, sizeof value) ? (size_t)atoi(value) : 0;
    if ((size_t)r->textLength < headLength + bodyLength) continue;
    onReply(r, s, r->text + headLength);
    /* Cleared only after onReply, whose body argument points into this buffer. */
    r->textLength = 0;
    r->text[0] = 0;
  }
}

/* Called from main, also while the worker is already waiting on this epoll set. On -1 the caller
   marks the reader as failed; a descriptor left open by a failed connect is closed at the end of
   main. */
static int connectReader(struct Reader* r, const struct Shared* s, int epoll) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)s->port);
  struct hostent* host = gethostbyname(s->host);
  if (!host) return -1;
  memcpy(&address.sin_addr, host->h_addr_list[0], 4);
  /* The socket stays in blocking mode, so connect waits here; the worker's recv asks for
     non-blocking behaviour per call. */
  r->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (r->fd < 0) return -1;
  if (connect(r->fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  int one = 1;
  setsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  /* The event carries the reader itself, so the worker needs no lookup in its list to handle a
     reply. */
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = r};
  epoll_ctl(epoll, EPOLL_CTL_ADD, r->fd, &event);
  r->step = StepOptions;
  sendRequest(r, "OPTIONS", s->url, NULL);
  return 0;
}

/* Reads whatever is ready and passes it to consume until g_stop is set. One chunk buffer serves
   all readers of the thread, since nothing in it is needed after consume returns. */
static void* runWorker(void* arg) {
  struct Worker* w = arg;
  uint8_t* chunk = malloc(kReadChunk);
  struct epoll_event events[256];
  int stalled = 0;
  while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) {
    const int stallNow = __atomic_load_n(&g_stalled, __ATOMIC_RELAXED);
    if (stallNow != stalled) {
      stalled = stallNow;
      /* A stalled player keeps its socket open and reads nothing. */
      for (int i = 0; i < w->count; ++i) {
        struct epoll_event event = {.events = stalled ? 0 : EPOLLIN, .data.ptr = w->readers[i]};
        if (w->readers[i]->fd >= 0) epoll_ctl(w->epoll, EPOLL_CTL_MOD, w->readers[i]->fd, &event);
      }
    }
    /* The 50 ms limit lets the thread notice the stall and stop flags even when no data arrives. */
    const int n = epoll_wait(w->epoll, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      struct Reader* r = events[i].data.ptr;
      if (r->fd < 0) continue;
      /* One read per reader and round; epoll is level-triggered here, so data left over is
         reported again and a busy reader doesn't hold up the others. */
      const ssize_t got = recv(r->fd, chunk, kReadChunk, MSG_DONTWAIT);
      if (got > 0) {
        consume(r, &w->shared, chunk, (size_t)got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(w->epoll, EPOLL_CTL_DEL, r->fd, NULL);
        close(r->fd);
        r->fd = -1;
        /* A reader that had reached playing keeps that step after its connection ends, so it still
           counts as playing and the loss shows in its packet count. */
        if (r->step != StepPlaying) r->step = StepFailed;
      }
    }
  }
  free(chunk);
  return NULL;
}

struct ProcSample {
  double cpuSeconds;
  long rssKb;
};

/* The CPU time is the total since the process started, so main uses the difference of two samples.
   Without a pid, or when /proc can't be read, the values stay 0. */
static struct ProcSample sampleProcess(int pid) {
  struct ProcSample sample = {0, 0};
  if (pid <= 0) return sample;
  char path[64];
  char buffer[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f) {
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    buffer[n] = 0;
    fclose(f);
    /* Fields 14 and 15 (utime, stime) count after the command's closing ')'. */
    char* p = strrchr(buffer, ')');
    unsigned long utime = 0, stime = 0;
    /* p + 2 is the state, field 3; eleven skipped fields, 3 to 13, lead to utime and stime.
       Searching for the last ')' allows for a command name that contains one. */
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
      sample.cpuSeconds = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
  }
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  f = fopen(path, "r");
  if (f) {
    while (fgets(buffer, sizeof buffer, f))
      if (sscanf(buffer, "VmRSS: %ld", &sample.rssKb) == 1) break;
    fclose(f);
  }
  return sample;
}

/* Splits the time into whole seconds and nanoseconds: 0.005 becomes 0 s and 5000000 ns. */
static void sleepSeconds(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&t, NULL);
}

static int countStep(struct Reader* readers, int n, int step) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += readers[i].step == step;
  return count;
}

int main(int argc, char** argv) {
  const char* url = NULL;
  const char* reference = NULL;
  const char* label = "relay";
  int readersWanted = 1;
  int threads = 4;
  int pid = 0;
  double seconds = 20;
  double warmup = 3;
  double stall = 0;
  /* Options are read as name and value pairs; an unknown pair, or a last name without a value, is
     ignored. */
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--url")) url = argv[i + 1];
    else if (!strcmp(argv[i], "--readers")) readersWanted = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--warmup")) warmup = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--reference")) reference = argv[i + 1];
    else if (!strcmp(argv[i], "--pid")) pid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--stall")) stall = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--label")) label = argv[i + 1];
  }
  char host[256];
  char referenceHost[256];
  struct Shared shared = {host, 0, NULL, url};
  struct Shared referenceShared = {referenceHost, 0, NULL, reference};
  if (!url || parseUrl(url, host, sizeof host, &shared.port, &shared.path) != 0 || readersWanted < 1 ||
      (reference && parseUrl(reference, referenceHost, sizeof referenceHost, &referenceShared.port,
                             &referenceShared.path) != 0)) {
    fprintf(stderr, "usage: rtspLoad --url rtsp://host:port/path --readers N [--seconds S] [--warmup S]\n"
                    "  [--threads T] [--reference URL] [--pid PID] [--stall S] [--label TEXT]\n");
    return 2;
  }
  if (threads < 1) threads = 1;

  /* Reader 0 of the extra worker is the reference. */
  const int total = readersWanted + (reference ? 1 : 0);
  struct Reader* readers = calloc((size_t)total, sizeof *readers);
  struct Worker* workers = calloc((size_t)threads + 1, sizeof *workers);
  /* The worker at index threads is reserved for the reference reader; without --reference it has
     no readers and just waits for g_stop. */
  for (int t = 0; t <= threads; ++t) {
    workers[t].epoll = epoll_create1(0);
    workers[t].readers = calloc((size_t)total, sizeof(struct Reader*));
    workers[t].shared = t == threads ? referenceShared : shared;
  }
  /* calloc leaves 0, which is a valid descriptor, so -1 has to mark "not connected" explicitly. */
  for (int i = 0; i < total; ++i) readers[i].fd = -1;
  if (reference) {
    struct Reader* r = &readers[readersWanted];
    if (connectReader(r, &referenceShared, workers[threads].epoll) != 0) r->step = StepFailed;
    workers[threads].readers[workers[threads].count++] = r;
  }
  for (int t = 0; t <= threads; ++t) pthread_create(&workers[t].thread, NULL, runWorker, &workers[t]);

  /* A few players at a time in their set-up, as players that start over a
   * short while: a server may refuse a burst of connections that have not
   * sent their first request yet. */
  const double setupStart = now();
  for (int i = 0; i < readersWanted;) {
    int starting = 0;
    /* Counts the started readers still in set-up, so each round only tops them up to
       kStartingAtOnce. */
    for (int k = 0; k < i; ++k) starting += readers[k].step != StepPlaying && readers[k].step != StepFailed;
    for (; starting < kStartingAtOnce && i < readersWanted; ++starting, ++i) {
      /* Dealt out in turn: with 4 threads, reader 5 goes to worker 1. */
      struct Worker* w = &workers[i % threads];
      /* Listed before it connects: its worker may see its reply at once. */
      w->readers[w->count] = &readers[i];
      if (connectReader(&readers[i], &shared, w->epoll) != 0) readers[i].step = StepFailed;
      __atomic_store_n(&w->count, w->count + 1, __ATOMIC_RELEASE);
    }
    /* Both set-up loops share one limit of 300 s from setupStart. Readers not started by then stay
       in StepConnect and count as not playing. */
    if (now() - setupStart > 300) break;
    sleepSeconds(0.005);
  }
  while (now() - setupStart < 300) {
    const int playing = countStep(readers, total, StepPlaying);
    const int failed = countStep(readers, total, StepFailed);
    if (playing + failed == total) break;
    sleepSeconds(0.1);
  }
  const double setupSeconds = now() - setupStart;
  sleepSeconds(warmup);

  struct ProcSample before = sampleProcess(pid);
  const double windowStart = now();
  __atomic_store_n(&g_window, 1, __ATOMIC_RELAXED);
  sleepSeconds(seconds);
  __atomic_store_n(&g_window, 0, __ATOMIC_RELAXED);
  /* The measured length, not the requested one, is the divisor for all rates, as the sleep may run
     over. */
  const double windowSeconds = now() - windowStart;
  struct ProcSample after = sampleProcess(pid);

  int playing = 0;
  uint64_t packets = 0, lost = 0, bytes = 0;
  double worst = -1;
  /* Stays 0 without a reference, which turns the ratios off and makes readers_per_core assume full
     delivery. */
  const uint64_t expected = reference ? readers[readersWanted].windowPackets : 0;
  for (int i = 0; i < readersWanted; ++i) {
    const struct Reader* r = &readers[i];
    playing += r->step == StepPlaying;
    packets += r->windowPackets;
    lost += r->windowLost;
    bytes += r->windowBytes;
    if (expected) {
      const double ratio = (double)r->windowPackets / (double)expected;
      if (worst < 0 || ratio < worst) worst = ratio;
    }
  }
  /* In cores: 2.4 CPU seconds over a 20 s window is 0.12, printed as 12.0 percent. For 300 readers
     at ratio 1 that gives 2500 readers per core. */
  const double cpu = pid > 0 ? (after.cpuSeconds - before.cpuSeconds) / windowSeconds : 0;
  /* Average over the readers: 1900 packets for 2 readers, with 1000 expected each, is 0.95. */
  const double ratio = expected ? (double)packets / ((double)expected * readersWanted) : 0;
  /* Share of the packets that should have arrived: 5 lost and 995 received give 0.005. */
  const double lossRatio = packets + lost ? (double)lost / (double)(packets + lost) : 0;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  long stalledRss = 0;
  /* The window is closed and its figures are already summed, so the stall affects only
     stalled_rss_mb, not the rates. */
  if (stall > 0) {
    __atomic_store_n(&g_stalled, 1, __ATOMIC_RELAXED);
    sleepSeconds(stall);
    stalledRss = sampleProcess(pid).rssKb;
  }
  /* The workers are joined before the sockets are closed, as they still use the descriptors; the
     loop below then disconnects the readers in one go. */
  __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
  for (int t = 0; t <= threads; ++t) pthread_join(workers[t].thread, NULL);
  for (int i = 0; i < total; ++i)
    if (readers[i].fd >= 0) close(readers[i].fd);

  printf("label=%s readers=%d playing=%d setup_s=%.1f window_s=%.1f source_pps=%.1f "
         "reader_pps=%.1f ratio=%.4f worst_ratio=%.4f seq_lost=%llu loss=%.5f "
         "mbit_per_reader=%.2f cpu_pct=%.1f readers_per_core=%.0f rss_mb=%.1f",
         label, readersWanted, playing, setupSeconds, windowSeconds, expected / windowSeconds,
         (double)packets / readersWanted / windowSeconds, ratio, worst < 0 ? 0 : worst,
         (unsigned long long)lost, lossRatio, (double)bytes * 8 / readersWanted / windowSeconds / 1e6,
         cpu * 100, cpu > 0 ? readersWanted * (ratio > 0 ? ratio : 1) / cpu : 0, after.rssKb / 1024.0);
  if (stall > 0) printf(" stalled_rss_mb=%.1f", stalledRss / 1024.0);
  printf(" load=%.2f\n", load[0]);
  fflush(stdout);
  /* Only the relayed readers decide the exit code; a failed reference shows as source_pps=0.0
     instead. */
  return playing == readersWanted ? 0 : 1;
}
