// Soak of the HTTP mode: clients connect, read for a while, stall, drop in the
// middle of a frame and come back, while the camera answers locks with errors
// and loses frames. Afterwards everything received must decode, neither
// process may have grown, and both must end on SIGTERM.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "httpd_env.h"
#include "soak_env.h"

using namespace httpd_env;

namespace {

const std::string boundary = "b";

struct codec_case {
  const char *codec;   // the streamer's -codec
  const char *stream;  // camera-sim's name of the stream
  bool streamed;       // one endless part instead of a part per frame
  int salt;            // keeps the tests' random sequences apart
};

void PrintTo(const codec_case &c, std::ostream *os) { *os << c.codec; }

// An H.264 session keeps at most this much of its body for decoding.
constexpr size_t h264_keep = 2 << 20;

// What all clients found; shared by the client threads.
struct findings {
  std::mutex m;
  std::vector<std::string> errors;  // the first few
  size_t error_count = 0;
  std::map<std::string, long> kinds;
  // JPEG: each distinct body once, and which body each camera time stamp had.
  std::unordered_map<size_t, std::string> jpegs;
  std::map<std::string, size_t> body_of_stamp;
  // H.264: every session's body, cut at its last whole NAL unit, in one file.
  std::unique_ptr<FILE, int (*)(FILE *)> h264{nullptr, fclose};
  std::vector<std::string> h264_tags;
  std::vector<std::pair<long, long>> h264_spans;  // offset and length in the file
  long h264_slices = 0;

  std::atomic<long> sessions{0}, frames{0}, bytes{0}, connect_failures{0}, long_stalls{0}, server_drops{0};

  void fail(const std::string &what) {
    std::lock_guard<std::mutex> l(m);
    error_count++;
    if (errors.size() < 20)
      errors.push_back(what);
  }
  void count_kind(const std::string &kind) {
    std::lock_guard<std::mutex> l(m);
    kinds[kind]++;
  }
};

std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char ch : s.substr(0, 160)) {
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += ch >= 32 && ch < 127 ? std::string(1, static_cast<char>(ch)) : std::string(hex);
  }
  return out;
}

// Checks one response as it arrives, keeping only what is still needed.
class response_check {
 public:
  response_check(findings &f, bool streamed, std::string tag) : f_(f), streamed_(streamed), tag_(std::move(tag)) {}

  void feed(const char *p, size_t n) {
    f_.bytes += static_cast<long>(n);
    if (failed_ || kept_all_)
      return;
    buf_.append(p, n);
    if (!head_done_ && !check_head())
      return;
    if (streamed_) {
      if (buf_.size() >= h264_keep) {
        buf_.resize(h264_keep);
        kept_all_ = true;
      }
      return;
    }
    take_parts();
  }

  // The connection has ended, whoever ended it.
  void finish() {
    if (streamed_ && head_done_ && !failed_)
      finish_h264();
  }

 private:
  bool check_head() {
    std::string want = http_header(boundary);
    if (streamed_)
      want += "--" + boundary + "\r\nContent-Type: video/avc\r\nContent-Length: 18446744073709551615\r\n\r\n";
    size_t k = std::min(buf_.size(), want.size());
    if (buf_.compare(0, k, want, 0, k) != 0)
      return fail("response head differs: " + printable(buf_));
    if (buf_.size() < want.size())
      return false;
    buf_.erase(0, want.size());
    head_done_ = true;
    return true;
  }

  bool fail(const std::string &what) {
    failed_ = true;
    f_.fail(tag_ + ": " + what);
    return false;
  }

  void take_parts() {
    std::vector<mp_part> parts;
    std::string error = mp_split(buf_, boundary, parts, true);
    if (!error.empty()) {
      fail(error + " in " + printable(buf_));
      return;
    }
    size_t used = 0;
    for (const mp_part &p : parts) {
      used += p.head.size() + p.body.size() + 2;
      if (!check_jpeg(p))
        return;
    }
    buf_.erase(0, used);
  }

  bool check_jpeg(const mp_part &p) {
    if (p.value("Content-Type") != "image/jpeg" || p.value("X-Resolution") != "640*480")
      return fail("part head: " + printable(p.head));
    const std::string &b = p.body;
    if (b.size() < 4 || b.compare(0, 2, "\xff\xd8") != 0 || b.compare(b.size() - 2, 2, "\xff\xd9") != 0)
      return fail("part of " + std::to_string(b.size()) + " bytes is not a whole JPEG");
    std::string stamp = p.value("X-Timestamp");
    auto t = timestamp_of(stamp);
    if (!t)
      return fail("bad X-Timestamp " + stamp);
    if (*t <= last_stamp_)
      return fail("X-Timestamp " + stamp + " does not follow the one before");
    last_stamp_ = *t;
    size_t h = std::hash<std::string>{}(b);
    bool same = true;
    {
      std::lock_guard<std::mutex> l(f_.m);
      auto [it, fresh] = f_.body_of_stamp.emplace(stamp, h);
      same = fresh || it->second == h;
      f_.jpegs.emplace(h, b);
    }
    if (!same)
      return fail("frame " + stamp + " differs from what another client got");
    f_.frames++;
    return true;
  }

  // Keeps the body up to its last start code, since what follows may be cut,
  // and drops the parameter sets left at its end: they belong to the frame
  // that was cut, and alone they make no picture.
  void finish_h264() {
    trim_to_whole_pictures(buf_, h264_is_slice);
    if (buf_.empty())
      return;
    if (buf_.compare(0, 4, std::string("\0\0\0\1", 4)) != 0 && buf_.compare(0, 3, std::string("\0\0\1", 3)) != 0) {
      fail("body does not begin with a start code: " + printable(buf_));
      return;
    }
    long slices = 0;
    int first_slice = -1;
    for (size_t at = 0; (at = buf_.find(std::string("\0\0\1", 3), at)) != std::string::npos && at + 3 < buf_.size();
         at += 3) {
      int type = buf_[at + 3] & 0x1f;
      if (type == 1 || type == 5) {
        slices++;
        if (first_slice < 0)
          first_slice = type;
      }
    }
    if (first_slice == 1) {
      fail("body begins with a P frame");
      return;
    }
    std::lock_guard<std::mutex> l(f_.m);
    long offset = ftell(f_.h264.get());
    fwrite(buf_.data(), 1, buf_.size(), f_.h264.get());
    f_.h264_spans.emplace_back(offset, static_cast<long>(buf_.size()));
    f_.h264_tags.push_back(tag_);
    f_.h264_slices += slices;
    f_.frames += slices;
  }

  findings &f_;
  bool streamed_;
  std::string tag_;
  std::string buf_;
  bool head_done_ = false;
  bool failed_ = false;
  bool kept_all_ = false;
  std::pair<unsigned long, unsigned long> last_stamp_{0, 0};
};

int ms_left(clock::time_point until) {
  return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<milliseconds>(until - clock::now()).count()));
}

// Reads for ms (or until the end of the round); false once the server has closed.
bool read_for(int fd, response_check &chk, int ms, clock::time_point round_end) {
  auto until = std::min(clock::now() + milliseconds(ms), round_end);
  char buf[65536];
  for (int left; (left = ms_left(until)) > 0;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0)
      continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    chk.feed(buf, static_cast<size_t>(n));
  }
  return true;
}

void close_with_reset(client &c) {
  linger l{1, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.close_now();
}

// Is the server's end of this client's connection still established? Its
// state in /proc/net/tcp changes as soon as the server closes it, while the
// client sees the end only after reading what was queued before it.
bool server_side_open(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
  len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len);
  char local[32], remote[32];
  snprintf(local, sizeof local, ":%04X ", ntohs(peer.sin_port));
  snprintf(remote, sizeof remote, ":%04X ", ntohs(self.sin_port));
  std::istringstream in(read_file("/proc/net/tcp"));
  std::string line;
  while (std::getline(in, line)) {
    // "sl local_address rem_address st ..."
    std::istringstream words(line);
    std::string sl, l, r, st;
    words >> sl >> l >> r >> st;
    if ((l + " ").find(local) != std::string::npos && (r + " ").find(remote) != std::string::npos)
      return st == "01";
  }
  return false;
}

// One client slot: sessions one after the other until the round ends.
struct client_slot {
  int port;
  bool streamed;
  findings &f;
  std::atomic<long> &long_stall_free_at;  // ms on the steady clock
  int index;
  uint64_t seed;
  clock::time_point round_end;

  void run() {
    soak::rng r(seed);
    const std::vector<std::string> paths{"/", "/video", "/a/b?c=d", "/index.html#x"};
    for (int n = 0; clock::now() < round_end; n++) {
      int pick = r.between(0, 99);
      std::string kind = pick < 28   ? "read-close"
                         : pick < 48 ? "read-reset"
                         : pick < 68 ? "stall"
                         : pick < 82 ? "early-abort"
                         : pick < 95 ? "slow-request"
                                     : "long-stall";
      if (kind == "long-stall" && !claim_long_stall())
        kind = "stall";
      f.count_kind(kind);
      f.sessions++;
      session(kind, r, r.pick(paths), "client " + std::to_string(index) + " session " + std::to_string(n) + " (" + kind + ")");
      httpd_env::sleep_ms(r.between(0, 150));
    }
  }

  // At most one client at a time stalls for long: the server skips frames for
  // it and drops it after its inactivity timeout.
  bool claim_long_stall() {
    long now = std::chrono::duration_cast<milliseconds>(clock::now().time_since_epoch()).count();
    long free_at = long_stall_free_at.load();
    if (now < free_at || ms_left(round_end) < 32000)
      return false;
    return long_stall_free_at.compare_exchange_strong(free_at, now + 40000);
  }

  void session(const std::string &kind, soak::rng &r, const std::string &path, const std::string &tag) {
    bool small_buffer = kind == "long-stall" || (kind == "stall" && r.chance(0.5));
    client c(port, small_buffer ? 4096 : 0);
    if (c.fd < 0) {
      f.connect_failures++;
      f.fail(tag + ": connect failed: " + strerror(errno));
      return;
    }
    response_check chk(f, streamed, tag);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (kind == "early-abort") {
      switch (r.between(0, 3)) {
        case 0:  // connect only
          break;
        case 1:  // half a request
          c.send_text(request.substr(0, static_cast<size_t>(r.between(1, static_cast<int>(request.size()) - 1))));
          break;
        case 2:  // a request, gone before the answer
          c.send_text(request);
          break;
        default:  // the first bytes of the answer, then a reset
          c.send_text(request);
          read_for(c.fd, chk, r.between(1, 30), round_end);
          close_with_reset(c);
          break;
      }
      chk.finish();
      return;
    }
    if (kind == "slow-request") {
      for (size_t at = 0; at < request.size();) {
        size_t n = static_cast<size_t>(r.between(1, 12));
        c.send_text(request.substr(at, n));
        at += n;
        httpd_env::sleep_ms(r.between(5, 80));
      }
    } else {
      c.send_text(request);
    }
    bool open = read_for(c.fd, chk, r.between(50, 2500), round_end);
    if (open && kind == "stall") {
      httpd_env::sleep_ms(r.between(100, 2000));
      open = read_for(c.fd, chk, r.between(50, 1500), round_end);
    }
    if (open && kind == "long-stall") {
      // Stops reading until the server gives up on this client after its
      // inactivity timeout (once its socket buffers are full), or for a while.
      f.long_stalls++;
      auto until = std::min(clock::now() + std::chrono::seconds(30), round_end);
      while (server_side_open(c.fd) && clock::now() < until)
        httpd_env::sleep_ms(200);
      if (!server_side_open(c.fd)) {
        f.server_drops++;
        // What the server had queued, then the end.
        auto limit = clock::now() + std::chrono::seconds(20);
        while (open && clock::now() < limit)
          open = read_for(c.fd, chk, 500, limit);
        if (open)
          f.fail(tag + ": the server dropped the connection but the client saw no end");
      }
    }
    if (open && (kind == "read-reset" || ((kind == "stall" || kind == "slow-request") && r.chance(0.5))))
      close_with_reset(c);
    c.close_now();
    chk.finish();
  }
};

class StreamerSoak : public ::testing::TestWithParam<codec_case> {
 protected:
  temp_dir dir;
  findings f;
  std::atomic<long> long_stall_free_at{0};

  // Runs every client slot for secs seconds and waits for all of them.
  void run_round(int port, int secs, uint64_t seed) {
    auto end = clock::now() + std::chrono::seconds(secs);
    std::vector<std::jthread> threads;
    for (int i = 0; i < soak::settings().clients; i++) {
      threads.emplace_back([this, port, end, seed, i] {
        client_slot slot{port, GetParam().streamed, f, long_stall_free_at, i, seed + static_cast<uint64_t>(i), end};
        slot.run();
      });
    }
  }

  // Runs ffmpeg over a file; its standard error (empty: decoded cleanly) and
  // the number of frames it decoded.
  std::pair<std::string, long> decode(const std::string &format, const std::string &file) {
    std::string crc = file + ".crc", err = file + ".err";
    int st = run_tool({FFMPEG_PATH, "-nostdin", "-y", "-v", "error", "-f", format, "-i", file, "-fps_mode", "passthrough", "-f", "framecrc", crc},
                      file + ".out", err, 300000);
    std::string text = read_file(err);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
      text += "[ffmpeg wait status " + std::to_string(st) + "]";
    std::string frames = read_file(crc);
    long n = 0;
    for (size_t p = 0; (p = frames.find("\n0,", p)) != std::string::npos; p++)
      n++;
    return {text, n};
  }
};

TEST_P(StreamerSoak, ClientsComeAndGoWhileTheCameraFails) {
  const codec_case &c = GetParam();
  const soak::config &cfg = soak::settings();
  soak::announce(c.codec);
  ASSERT_FALSE(dir.path().empty());
  f.h264.reset(fopen(dir.file("sessions.h264").c_str(), "wb"));
  ASSERT_TRUE(f.h264);

  camera_test::camera_sim cam({"--fps", "30", "--gop", "15", "--size", "640x480", "--hw-params", dir.file("hw_params")});
  ASSERT_TRUE(cam.ok()) << cam.error();
  streamer str;
  str.err_path = dir.file("streamer.err");
  ASSERT_TRUE(str.proc.start({STREAMER_PATH, "-httpd", std::to_string(str.port), "-codec", c.codec, "-http-boundary",
                              boundary},
                             {cam.env()}, dir.file("streamer.out"), str.err_path));
  ASSERT_TRUE(str.wait_listening(10000)) << str.err();
  const pid_t pump = str.proc.pid();
  const pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  // What the server holds with no client: every connection must give its
  // descriptor back. Read once the server has accepted and closed the probe
  // of wait_listening.
  const int server_idle_fds = httpd_env::settled_fd_count(server);
  // The pump, in its wait for a first request, calls nothing yet.
  const int pump_idle_fds = httpd_env::count_fds(pump);

  soak::fault_injector faults(cam, {c.stream}, soak::test_seed(c.salt));

  // Warm-up: the processes reach their working size; then the figures to hold.
  run_round(str.port, std::clamp(cfg.seconds / 5, 3, 10), soak::test_seed(c.salt + 1));
  ASSERT_TRUE(alive(pump) && alive(server)) << str.err();
  soak::fds_down_to(server, server_idle_fds);
  soak::fds_down_to(pump, pump_idle_fds);
  const soak::proc_figures pump_before = soak::figures_of(pump), server_before = soak::figures_of(server);

  run_round(str.port, cfg.seconds, soak::test_seed(c.salt + 2));
  ASSERT_TRUE(alive(pump) && alive(server)) << str.err();
  soak::fds_down_to(server, server_idle_fds);
  soak::fds_down_to(pump, pump_idle_fds);
  const soak::proc_figures pump_after = soak::figures_of(pump), server_after = soak::figures_of(server);

  printf("[soak] %s: %ld sessions, %ld frames, %ld bytes; %ld long stalls, %ld dropped by the server; %s\n", c.codec,
         f.sessions.load(), f.frames.load(), f.bytes.load(), f.long_stalls.load(), f.server_drops.load(),
         faults.summary().c_str());
  for (const auto &[kind, n] : f.kinds)
    printf("[soak]   %s: %ld\n", kind.c_str(), n);
  printf("[soak] pump:   before %s; after %s\n", soak::describe(pump_before).c_str(), soak::describe(pump_after).c_str());
  printf("[soak] server: before %s; after %s\n", soak::describe(server_before).c_str(),
         soak::describe(server_after).c_str());

  // Idle, the pump holds the frame it announced last, at most two, and the
  // server, which never calls the camera, holds none.
  EXPECT_LE(soak::locks_of(cam, pump), 2);
  EXPECT_EQ(soak::locks_of(cam, server), 0);
  EXPECT_EQ(server_after.fds, server_before.fds) << httpd_env::fd_listing(server);
  EXPECT_EQ(pump_after.fds, pump_before.fds);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back; its leak check runs at the end instead
  auto no_growth = [](const char *name, const soak::proc_figures &before, const soak::proc_figures &after) {
    EXPECT_LE(after.rss_anon_kb, before.rss_anon_kb + 512) << name;
    EXPECT_LE(after.data_kb, before.data_kb + 512) << name;
  };
  no_growth("pump", pump_before, pump_after);
  no_growth("server", server_before, server_after);
#endif

  // The end: SIGTERM to both while clients are streaming.
  std::vector<std::unique_ptr<client>> last;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; i++) {
    last.push_back(std::make_unique<client>(str.port));
    ASSERT_TRUE(last.back()->get());
    ASSERT_TRUE(last.back()->read_until([](const std::string &g) { return g.size() > 4096; }, 10000)) << str.err();
  }
  for (auto &cl : last)
    readers.emplace_back([&cl] { cl->read_until([](const std::string &) { return false; }, 15000); });
  str.proc.signal_group(SIGTERM);
  int st = str.proc.wait(15000);
  ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << st << "\n" << str.err();
  EXPECT_LE(WEXITSTATUS(st), 1);
  int server_st = wait_pid(server, 15000);
  EXPECT_TRUE(server_st >= 0 && WIFEXITED(server_st) && WEXITSTATUS(server_st) == 0) << server_st << "\n" << str.err();
  EXPECT_TRUE(str.proc.reap_group(5000));
  EXPECT_FALSE(alive(server));
  readers.clear();
  for (auto &cl : last)
    EXPECT_TRUE(cl->eof) << "a client still open after the server ended";
  faults.stop();
  EXPECT_EQ(faults.failed, 0);
  std::string err = str.err();
  EXPECT_NE(err.find("httpd() exit"), std::string::npos) << err;
  EXPECT_EQ(err.find("Can't get"), std::string::npos) << err;

  EXPECT_EQ(f.connect_failures.load(), 0);
  EXPECT_EQ(f.error_count, 0u) << [&] {
    std::string all;
    for (const std::string &e : f.errors)
      all += e + "\n";
    return all;
  }();
  // The run did what it is for.
  EXPECT_GE(f.frames.load(), cfg.seconds * 10L);

  if (!c.streamed) {
    // Every distinct JPEG decodes; the camera repeats its loop, so they are few.
    std::string all = dir.file("frames.mjpeg");
    {
      std::unique_ptr<FILE, int (*)(FILE *)> out(fopen(all.c_str(), "wb"), fclose);
      ASSERT_TRUE(out);
      for (const auto &[h, body] : f.jpegs)
        fwrite(body.data(), 1, body.size(), out.get());
    }
    auto [errors, frames] = decode("mjpeg", all);
    printf("[soak] mjpeg: %ld of %zu distinct JPEGs decoded\n", frames, f.jpegs.size());
    EXPECT_EQ(errors, "");
    EXPECT_EQ(frames, static_cast<long>(f.jpegs.size()));
    return;
  }
  // Every session's body decodes from its first byte. After a lost frame the
  // decoder holds pictures back until it has recovered, so fewer frames come
  // out than went in, but never more and not many fewer.
  f.h264.reset();
  auto [errors, frames] = decode("h264", dir.file("sessions.h264"));
  printf("[soak] h264: %ld frames decoded of %ld received in %zu sessions\n", frames, f.h264_slices, f.h264_spans.size());
  EXPECT_LE(frames, f.h264_slices);
  EXPECT_GE(frames, f.h264_slices / 2);
  if (errors.empty())
    return;
  // Name the sessions that do not decode.
  std::string whole = read_file(dir.file("sessions.h264"));
  int named = 0;
  for (size_t i = 0; i < f.h264_spans.size() && named < 5; i++) {
    std::string one = dir.file("one.h264");
    write_file(one, whole.substr(static_cast<size_t>(f.h264_spans[i].first), static_cast<size_t>(f.h264_spans[i].second)));
    auto [e, n] = decode("h264", one);
    if (!e.empty()) {
      ADD_FAILURE() << f.h264_tags[i] << ": " << e;
      named++;
    }
  }
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamerSoak,
                         ::testing::Values(codec_case{"mjpeg", "mjpeg", false, 10}, codec_case{"h264", "main", true, 20}),
                         [](const auto &info) { return std::string(info.param.codec); });

}  // namespace
