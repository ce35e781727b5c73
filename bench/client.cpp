// bench_client: opens N loopback connections to a multipart/x-mixed-replace
// server, sends one GET on each, and reads every part as fast as it can. It
// counts parts and bytes inside a measuring window and, with --instance,
// times each part's last byte against the camera's publish time.
//
// stdout: "window-start" and "window-end" as the window opens and closes,
// then one "key value" line per result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "publish_watch.h"

namespace {

// The window only moves BEFORE, then OPEN, then CLOSED, set by main; workers count parts only
// while it is OPEN and leave their loops at CLOSED.
enum window_state { BEFORE, OPEN, CLOSED };
// Shared by every worker thread without a lock; it holds a window_state as an int.
std::atomic<int> window{BEFORE};

// Command-line settings; the connections are spread over the threads round-robin, and stream is
// used only when an instance is given.
struct options {
  int port = 0;
  int conns = 1;
  int threads = 1;
  double warmup = 2;
  double seconds = 5;
  std::string instance;
  int stream = 1;  // MJPEG in the camera's control area
  std::string dump;  // every latency sample, in µs, one a line
};

// The response header comes once, then a cycle of part header, a body of Content-Length bytes, and
// two trailing CRLF bytes.
enum parse_state { RESP_HEAD, PART_HEAD, BODY, TRAIL };

// One socket and its parse state, touched only by the worker thread that owns it, so no field
// needs an atomic.
struct conn {
  int fd = -1;
  bool connected = false;
  bool dead = false;
  parse_state state = RESP_HEAD;
  // Header text gathered across reads until the empty line; it is cleared after each header is
  // parsed.
  std::string head;
  // Set to part_len when a body starts and to 2 for the trailer; reads count it down to zero.
  uint64_t left = 0;  // body bytes, then trailing CRLF bytes
  uint64_t part_len = 0;
  // The part's X-Timestamp in milliseconds, the key that published_us is called with.
  uint32_t ts_ms = 0;
  bool has_ts = false;
  uint64_t frames = 0, bytes = 0;  // inside the window
};

// One thread's share of the connections, with its own counters and samples; main merges them after
// join, so no locking is needed.
struct worker {
  std::vector<conn> conns;
  std::vector<uint32_t> latency_us;
  // missing: parts with no usable publish time; errors: failed connects and connections closed
  // early; bad: part headers without Content-Length.
  uint64_t missing = 0, errors = 0, bad = 0;
  const publish_watch *watch = nullptr;
};

const char request_text[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Header text up to and including the empty line; false while incomplete.
// Returns the bytes of [p, end) that it took.
size_t take_head(conn &c, const char *p, const char *end, bool &complete) {
  size_t old = c.head.size();
  // At most 4096 bytes are appended per call; consume calls again for the rest.
  size_t n = std::min<size_t>(static_cast<size_t>(end - p), 4096);
  c.head.append(p, n);
  // The search starts 3 bytes back, so a marker split across reads is still found, e.g. "\r\n\r"
  // at the end of one read and "\n" at the start of the next.
  size_t from = old >= 3 ? old - 3 : 0;
  size_t pos = c.head.find("\r\n\r\n", from);
  if (pos == std::string::npos) {
    complete = false;
    // A header past 64 KiB that still has no end marks the connection dead instead of growing
    // without bound.
    if (c.head.size() > 65536) c.dead = true;
    return n;
  }
  complete = true;
  // Counts only the bytes of this call up to the empty line: with old 10 and the marker at 20,
  // used is 20 + 4 - 10 = 14.
  size_t used = pos + 4 - old;
  // Drops the body bytes that were appended past the header, since the caller resumes at p + used.
  c.head.resize(pos + 4);
  return used;
}

bool parse_part_head(conn &c) {
  const char *h = c.head.c_str();
  // Every part header begins with its boundary line, so each field follows a CRLF.
  const char *cl = strcasestr(h, "\r\nContent-Length:");
  if (!cl) return false;
  // 17 is the length of "\r\nContent-Length:"; strtoull skips the spaces after it, and a missing
  // number gives 0, an empty body.
  c.part_len = strtoull(cl + 17, nullptr, 10);
  c.has_ts = false;
  // Without X-Timestamp, has_ts stays false, so part_done counts the part but takes no latency
  // sample.
  if (const char *ts = strcasestr(h, "\r\nX-Timestamp:")) {
    char *dot;
    // 14 is the length of "\r\nX-Timestamp:".
    unsigned long sec = strtoul(ts + 14, &dot, 10);
    // The fraction is microseconds printed without leading zeros.
    unsigned long usec = *dot == '.' ? strtoul(dot + 1, nullptr, 10) : 0;
    // For example "12.345000" gives 12 * 1000 + 345000 / 1000 = 12345 ms; the cast keeps the low
    // 32 bits.
    c.ts_ms = static_cast<uint32_t>(sec * 1000 + usec / 1000);
    c.has_ts = true;
  }
  return true;
}

void part_done(worker &w, conn &c, uint64_t now_us) {
  // Parts that end outside the window are not counted at all.
  if (window.load(std::memory_order_relaxed) != OPEN) return;
  c.frames++;
  c.bytes += c.part_len;
  if (!w.watch || !c.has_ts) return;
  uint64_t pub = w.watch->published_us(c.ts_ms);
  // 0 means the watch has no time for this timestamp; a time later than now cannot be this part's
  // publish time. Either way no sample is taken.
  if (pub == 0 || pub > now_us) {
    w.missing++;
    return;
  }
  // Clamped to UINT32_MAX µs, about 71 minutes, so the narrowing cast cannot wrap.
  w.latency_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(now_us - pub, UINT32_MAX)));
}

// Each case advances p by what it used, so one buffer can finish a header, a body and a trailer
// and then start the next header.
void consume(worker &w, conn &c, const char *p, const char *end, uint64_t now_us) {
  while (p < end && !c.dead) {
    switch (c.state) {
      case RESP_HEAD:
      case PART_HEAD: {
        bool complete;
        p += take_head(c, p, end, complete);
        // An incomplete header has taken the whole buffer, so p equals end and the loop stops.
        if (!complete) break;
        if (c.state == RESP_HEAD) {
          // Any status but 200 kills the connection; the state still moves on, but the dead flag
          // ends the loop.
          if (c.head.compare(0, 12, "HTTP/1.1 200") != 0) c.dead = true;
          c.state = PART_HEAD;
        } else if (!parse_part_head(c)) {
          w.bad++;
          c.dead = true;
        } else {
          c.state = BODY;
          // A body of length 0 is finished on the next pass through BODY, which takes no bytes.
          c.left = c.part_len;
        }
        c.head.clear();
        break;
      }
      case BODY: {
        // Takes only what the body still needs; the remainder belongs to the trailer or to the
        // next part.
        uint64_t n = std::min<uint64_t>(c.left, static_cast<uint64_t>(end - p));
        p += n;
        c.left -= n;
        if (c.left == 0) {
          part_done(w, c, now_us);
          c.state = TRAIL;
          c.left = 2;
        }
        break;
      }
      case TRAIL: {
        uint64_t n = std::min<uint64_t>(c.left, static_cast<uint64_t>(end - p));
        p += n;
        c.left -= n;
        // The two trailer bytes are skipped, not checked.
        if (c.left == 0) c.state = PART_HEAD;
        break;
      }
    }
  }
}

// Serves one thread's connections on one epoll set until the window closes: a non-blocking
// connect, then a wait until the socket is writable, then the GET, then reads.
void run_worker(worker &w, int port) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < w.conns.size(); i++) {
    conn &c = w.conns[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // EINPROGRESS is the normal result of a non-blocking connect; the outcome is read from
    // SO_ERROR once epoll reports the socket writable.
    if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
                     errno != EINPROGRESS)) {
      w.errors++;
      c.dead = true;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    // The event carries the index into w.conns, not the fd, so the conn is found without a lookup.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::unique_ptr<char[]> buf(new char[1024]);
  epoll_event events[256];
  // The 50 ms epoll timeout lets the loop see the window close even when no data arrives.
  while (window.load() != CLOSED) {
    int n = epoll_wait(ep, events, 256, 50);
    for (int k = 0; k < n; k++) {
      conn &c = w.conns[events[k].data.u64];
      if (c.dead) continue;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // One send is expected to take the whole short GET; a short send counts as an error.
        if (err || send(c.fd, request_text, sizeof request_text - 1, MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(sizeof request_text - 1)) {
          w.errors++;
          c.dead = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        c.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[k].data.u64;
        // From here on only reads are watched; a level-triggered EPOLLOUT would fire on every wait
        // for an idle writable socket.
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      ssize_t got;
      if (c.state == BODY && c.left > 0) {
        // Frame bytes are only counted: the kernel drops them without a copy,
        // so that the client stays cheaper than the server it measures.
        got = recv(c.fd, nullptr, c.left, MSG_TRUNC);
        if (got > 0) {
          c.left -= static_cast<uint64_t>(got);
          if (c.left == 0) {
            // The time is read right after the read that held the last body byte; this is the
            // latency endpoint.
            part_done(w, c, mono_us());
            c.state = TRAIL;
            c.left = 2;
          }
        }
      } else {
        // Headers: small reads, so that little of a body is copied.
        got = recv(c.fd, buf.get(), 1024, 0);
        if (got > 0) consume(w, c, buf.get(), buf.get() + got, mono_us());
      }
      // A result of 0 means the peer closed; EAGAIN and EINTR leave the connection as it is.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        // Failures seen once the window has closed are not counted as errors.
        if (window.load() != CLOSED) w.errors++;
        c.dead = true;
      }
      if (c.dead) epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }
  }
  // Dead connections were only removed from epoll; every socket, dead or not, is closed here.
  for (conn &c : w.conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
}

[[noreturn]] void usage() {
  fputs(
      "usage: bench_client --port P [--conns N] [--threads T] [--warmup S] [--seconds S]\n"
      "                    [--instance CAMERA [--dump LATENCY_FILE]]\n",
      stderr);
  exit(2);
}

void sleep_s(double s) { usleep(static_cast<useconds_t>(s * 1e6)); }

}  // namespace

int main(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Every option takes a value, so an option at the end without one shows the usage.
    if (i + 1 >= argc) usage();
    const char *v = argv[++i];
    if (a == "--port") o.port = atoi(v);
    else if (a == "--conns") o.conns = atoi(v);
    else if (a == "--threads") o.threads = atoi(v);
    else if (a == "--warmup") o.warmup = atof(v);
    else if (a == "--seconds") o.seconds = atof(v);
    else if (a == "--instance") o.instance = v;
    else if (a == "--dump") o.dump = v;
    else usage();
  }
  if (o.port <= 0 || o.conns < 1 || o.threads < 1 || o.seconds <= 0) usage();
  // No more threads than connections, so no worker is left without a connection.
  o.threads = std::min(o.threads, o.conns);
  // Line buffering lets the parent see window-start and window-end as they are printed, even
  // through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::unique_ptr<publish_watch> watch;
  if (!o.instance.empty()) {
    // Latency is measured only with an instance; without one, w.watch stays null and part_done
    // only counts.
    watch = std::make_unique<publish_watch>(o.instance, o.stream);
    if (!watch->ok()) {
      fprintf(stderr, "bench_client: no camera instance %s\n", o.instance.c_str());
      return 1;
    }
  }
  std::vector<worker> workers(static_cast<size_t>(o.threads));
  // Round-robin: 10 connections over 4 threads give 3, 3, 2 and 2.
  for (int i = 0; i < o.conns; i++) workers[static_cast<size_t>(i % o.threads)].conns.emplace_back();
  std::vector<std::thread> threads;
  for (worker &w : workers) {
    w.watch = watch.get();
    // Reserved so that push_back in the receive path rarely reallocates.
    w.latency_us.reserve(1 << 16);
    threads.emplace_back(run_worker, std::ref(w), o.port);
  }
  // During the warm-up the connections open and read, but part_done counts nothing.
  sleep_s(o.warmup);
  // t0 is taken before the window opens and t1 after it closes, both by main, so secs does not
  // depend on the workers.
  const uint64_t t0 = mono_us();
  window = OPEN;
  puts("window-start");
  sleep_s(o.seconds);
  window = CLOSED;
  const uint64_t t1 = mono_us();
  puts("window-end");
  // Each worker leaves its loop within about one 50 ms epoll wait after CLOSED.
  for (std::thread &t : threads) t.join();

  const double secs = static_cast<double>(t1 - t0) / 1e6;
  uint64_t frames = 0, bytes = 0, missing = 0, errors = 0, bad = 0, alive = 0;
  std::vector<double> fps;
  std::vector<uint32_t> lat;
  for (worker &w : workers) {
    for (conn &c : w.conns) {
      frames += c.frames;
      bytes += c.bytes;
      // One rate per connection, including dead ones, which then pull fps_min down.
      fps.push_back(static_cast<double>(c.frames) / secs);
      // alive counts the connections that connected and were still up at the end.
      if (c.connected && !c.dead) alive++;
    }
    missing += w.missing;
    errors += w.errors;
    bad += w.bad;
    lat.insert(lat.end(), w.latency_us.begin(), w.latency_us.end());
  }
  if (!o.dump.empty()) {
    if (FILE *f = fopen(o.dump.c_str(), "w")) {
      for (uint32_t v : lat) fprintf(f, "%u\n", v);
      fclose(f);
    }
  }
  std::sort(fps.begin(), fps.end());
  std::sort(lat.begin(), lat.end());
  double fps_sum = 0;
  for (double f : fps) fps_sum += f;
  auto pct = [&](double q) -> double {
    if (lat.empty()) return -1;
    // Nearest rank: with 101 samples, q 0.99 gives 0.99 * 100 + 0.5 = 99.5, so index 99.
    size_t i = static_cast<size_t>(q * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[i];
  };
  printf("seconds %.3f\nconns %d\nalive %llu\nframes %llu\nbytes %llu\n", secs, o.conns,
         static_cast<unsigned long long>(alive), static_cast<unsigned long long>(frames),
         static_cast<unsigned long long>(bytes));
  // fps is never empty, because conns is at least 1.
  printf("fps_min %.2f\nfps_mean %.2f\nfps_max %.2f\n", fps.front(), fps_sum / static_cast<double>(fps.size()),
         fps.back());
  printf("lat_samples %zu\nlat_missing %llu\n", lat.size(), static_cast<unsigned long long>(missing));
  printf("lat_p50_us %.0f\nlat_p90_us %.0f\nlat_p99_us %.0f\nlat_max_us %.0f\n", pct(0.5), pct(0.9), pct(0.99),
         lat.empty() ? -1.0 : lat.back());
  printf("errors %llu\nbad_parts %llu\n", static_cast<unsigned long long>(errors),
         static_cast<unsigned long long>(bad));
  // Frames whose publish the watch thread skipped, whether or not a client received them.
  if (watch) printf("publish_missed %llu\n", static_cast<unsigned long long>(watch->missed()));
  return 0;
}
