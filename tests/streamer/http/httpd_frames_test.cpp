// Which frames reach which viewer: slow readers skip whole frames and cost the
// others nothing, and a viewer that comes after an idle spell gets fresh
// frames, for streams from a key frame on without a gap.
#include <gtest/gtest.h>

#include <numeric>

#include "httpd_env.h"

using namespace httpd_env;

namespace {

// Segment size of the slow readers: an Ethernet link's.
constexpr int link_mss = 1448;

// A viewer that reads everything it gets and counts the whole parts.
struct viewer {
  client c;
  std::string pending;
  size_t parts = 0;
  std::string error;
  explicit viewer(int port) : c(port) {}

  void take(const char *data, size_t n, const std::string &boundary) {
    pending.append(data, n);
    if (pending.rfind("HTTP/", 0) == 0) {
      size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos)
        return;
      pending.erase(0, end + 4);
    }
    std::vector<mp_part> got;
    std::string e = mp_take(pending, boundary, got);
    if (error.empty())
      error = e;
    parts += got.size();
  }
};

// A client that reads at most `bytes` every `period`, like one at the end of a
// slow link, keeping what it read in its client's `got`.
struct slow_reader {
  client c;
  size_t bytes;
  milliseconds period;
  clock::time_point next = clock::now();
  slow_reader(int port, size_t bytes_, milliseconds period_, int rcvbuf)
      : c(port, rcvbuf, link_mss), bytes(bytes_), period(period_) {}

  void tick() {
    if (clock::now() < next)
      return;
    next += period;
    std::string buf(bytes, '\0');
    ssize_t n = recv(c.fd, buf.data(), bytes, MSG_DONTWAIT);
    if (n > 0)
      c.got.append(buf.data(), static_cast<size_t>(n));
  }
};

// Lets the viewers read all they get and the slow readers their share, for ms.
void serve_for(int ms, std::vector<viewer *> viewers, std::vector<slow_reader *> slow,
               const std::string &boundary = "b") {
  auto end = clock::now() + milliseconds(ms);
  std::vector<pollfd> fds;
  for (viewer *v : viewers)
    fds.push_back({v->c.fd, POLLIN, 0});
  std::vector<char> buf(1 << 16);
  while (clock::now() < end) {
    poll(fds.data(), fds.size(), 5);
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN))
        continue;
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0)
        viewers[i]->take(buf.data(), static_cast<size_t>(n), boundary);
    }
    for (slow_reader *s : slow)
      s->tick();
  }
}

class HttpdFrames : public httpd_test {
 protected:
  // The camera's H.264 frames in its own order, serial after serial, from a
  // streamer writing them to a file: a loop of one second and a bit more.
  std::string reference_h264() {
    proc_group p;
    std::string file = dir.file("reference.h264");
    if (!p.start({STREAMER_PATH, "-codec", "h264", "-frames-count", "45", "-out", file}, {cam.env()},
                 dir.file("reference.out"), dir.file("reference.err")))
      return "";
    int st = p.wait(20000);
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? read_file(file) : "";
  }
};

// One loop of the camera (30 frames) is what reference_h264 covers.
const std::vector<std::string> h264_camera = {"--main-codec", "h264", "--fps", "30", "--loop-seconds", "1"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Five viewers keep their rate beside a reader on a 1 Mbit/s link, one that
// takes a byte a second and one that pipelines requests and never reads; the
// 1 Mbit/s reader gets fewer frames, each whole.
TEST_F(HttpdFrames, SlowReadersCostTheOthersNothing) {
  start({"--fps", "30"}, {"-codec", "mjpeg", "-http-boundary", "b"});
  std::vector<std::unique_ptr<viewer>> owned;
  std::vector<viewer *> viewers;
  for (int i = 0; i < 5; i++) {
    owned.push_back(std::make_unique<viewer>(str.port));
    viewers.push_back(owned.back().get());
    ASSERT_TRUE(viewers.back()->c.get());
  }
  const int window_ms = 3000;
  auto count = [&](std::vector<slow_reader *> slow) {
    serve_for(1500, viewers, slow);
    std::vector<size_t> before;
    for (viewer *v : viewers)
      before.push_back(v->parts);
    serve_for(window_ms, viewers, slow);
    std::vector<size_t> got;
    for (size_t i = 0; i < viewers.size(); i++)
      got.push_back(viewers[i]->parts - before[i]);
    return got;
  };
  std::vector<size_t> alone = count({});
  double mean_alone = std::accumulate(alone.begin(), alone.end(), 0.0) / static_cast<double>(alone.size());
  ASSERT_GE(mean_alone, 30 * window_ms / 1000 / 2) << "the camera's rate is not reached even alone";

  slow_reader mbit(str.port, 12500, milliseconds(100), 8192);
  slow_reader byte(str.port, 1, milliseconds(1000), 4096);
  ASSERT_TRUE(mbit.c.get());
  ASSERT_TRUE(byte.c.get());
  // And one that pipelines requests and never reads what it gets.
  client pipeliner(str.port, 4096, link_mss);
  std::string gets;
  for (int i = 0; i < 2000; i++)
    gets += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(pipeliner.send_text(gets));
  std::vector<size_t> beside = count({&mbit, &byte});
  for (size_t i = 0; i < viewers.size(); i++) {
    EXPECT_GE(static_cast<double>(beside[i]), 0.9 * mean_alone) << "viewer " << i << ", alone: " << alone[i];
    EXPECT_EQ(viewers[i]->error, "") << "viewer " << i;
  }

  // The slow reader's response: the header, then whole JPEG parts only.
  const std::string head = http_header("b");
  ASSERT_EQ(mbit.c.got.compare(0, head.size(), head), 0);
  std::vector<mp_part> parts;
  EXPECT_EQ(mp_split(mbit.c.got.substr(head.size()), "b", parts, true), "");
  EXPECT_GE(parts.size(), 3u);
  for (const mp_part &p : parts) {
    ASSERT_GE(p.body.size(), 4u);
    EXPECT_EQ(p.body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(p.body.substr(p.body.size() - 2), "\xff\xd9");
  }
}

// A reader that stops reading, so that the server's queue to it fills, and
// then goes with a reset: its connection is closed at once and its descriptor
// given back, although the kernel still counts the bytes it never took as
// queued.
struct reset_case {
  const char *codec;
  std::vector<std::string> camera;
};

void PrintTo(const reset_case &c, std::ostream *os) { *os << c.codec; }

class ResetReader : public HttpdFrames, public ::testing::WithParamInterface<reset_case> {};

TEST_P(ResetReader, ClosesAtOnce) {
  start(GetParam().camera, {"-codec", GetParam().codec, "-http-boundary", "b"});
  pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  client watcher(str.port);  // keeps frames coming
  ASSERT_TRUE(watcher.get());
  ASSERT_TRUE(watcher.read_for(300));
  // With the watcher's connection alone, once wait_listening's probe is closed.
  const int idle = settled_fd_count(server, 1);
  {
    client stalled(str.port, 4096, link_mss);
    ASSERT_TRUE(stalled.get());
    ASSERT_TRUE(stalled.read_for(300));
    // Not read any more: the server's queue fills and it skips frames.
    auto stall_end = clock::now() + milliseconds(2500);
    while (clock::now() < stall_end)
      watcher.read_for(20);
    linger lg{1, 0};
    setsockopt(stalled.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  auto deadline = clock::now() + milliseconds(5000);
  while (count_fds(server) > idle && clock::now() < deadline)
    watcher.read_for(20);
  EXPECT_LE(count_fds(server), idle) << "the reset connection is still open";
  EXPECT_TRUE(watcher.read_for(200)) << "the other viewer lost its stream";
}

INSTANTIATE_TEST_SUITE_P(Codecs, ResetReader,
                         ::testing::Values(reset_case{"mjpeg", {"--fps", "30", "--size", "1280x720"}},
                                           reset_case{"h264", {"--main-codec", "h264", "--fps", "30", "--gop", "30",
                                                               "--size", "1280x720"}}),
                         [](const auto &info) { return std::string(info.param.codec); });

// An H.264 reader held back by its link skips frames and then waits for a key
// frame: what it gets decodes, in the camera's order between key frames, and a
// normal viewer beside it gets every frame.
TEST_F(HttpdFrames, HeldBackStreamReaderStillDecodes) {
  start(h264_camera + std::vector<std::string>{"--gop", "10", "--size", "1280x720"},
        {"-codec", "h264", "-http-boundary", "b"});
  std::string reference = reference_h264();
  ASSERT_FALSE(reference.empty());
  client normal(str.port);
  ASSERT_TRUE(normal.get());
  // A third of the stream's rate (about 130 kB/s at this size).
  slow_reader held(str.port, 4000, milliseconds(100), 8192);
  ASSERT_TRUE(held.c.get());
  auto end = clock::now() + milliseconds(5000);
  while (clock::now() < end) {
    normal.read_for(20);
    held.tick();
  }
  stream_probe n = probe_stream(dir, normal.got, "b", "h264", "normal");
  stream_probe h = probe_stream(dir, held.c.got, "b", "h264", "held");
  for (const stream_probe *p : {&n, &h}) {
    EXPECT_EQ(p->problem, "");
    EXPECT_EQ(p->errors, "");
    EXPECT_TRUE(p->starts_with_key_frame());
    EXPECT_EQ(h264_breaks(reference, p->es), 0);
  }
  // The camera made 150 frames; the normal viewer misses at most the GOP before its first key frame.
  EXPECT_GE(n.frames.size(), 110u);
  EXPECT_GE(h.frames.size(), 10u);
  EXPECT_LT(h.frames.size(), n.frames.size() * 7 / 10) << "the held-back reader skipped nothing";
}

// After an idle spell the first part is a frame of now, not the one the pump
// held when the last viewer left, and the next one follows a frame later.
TEST_F(HttpdFrames, FirstPartsAfterAnIdleSpellAreFresh) {
  start({"--fps", "10"}, {"-codec", "mjpeg", "-http-boundary", "b"});
  const std::string head = http_header("b");
  auto parts_of = [&](client &c, size_t n) {
    std::vector<mp_part> parts;
    c.read_until(
        [&](const std::string &g) {
          parts.clear();
          return g.size() > head.size() && mp_split(g.substr(head.size()), "b", parts, true).empty() &&
                 parts.size() >= n;
        },
        10000);
    return parts;
  };
  auto ms_of = [](const mp_part &p) {
    auto ts = timestamp_of(p);
    return ts ? static_cast<long>(ts->first * 1000 + ts->second / 1000) : -1L;
  };
  long last_before;
  {
    client first(str.port);
    ASSERT_TRUE(first.get());
    std::vector<mp_part> parts = parts_of(first, 3);
    ASSERT_GE(parts.size(), 3u);
    last_before = ms_of(parts.back());
  }
  sleep_ms(3000);
  client next(str.port);
  ASSERT_TRUE(next.get());
  std::vector<mp_part> parts = parts_of(next, 2);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_GE(ms_of(parts[0]) - last_before, 2500) << "the first part is a frame from before the idle spell";
  long apart = ms_of(parts[1]) - ms_of(parts[0]);
  EXPECT_GT(apart, 0);
  EXPECT_LE(apart, 350) << "the first two parts should be a frame (100 ms) apart";
}

// On a camera with a GOP of two, a viewer that comes after an idle spell, and
// sees frames lost under way, gets frames only in the camera's unbroken order
// from a key frame: after every gap it waits for the next key frame. (A P frame
// after a gap decodes without a message, into a wrong picture.)
TEST_F(HttpdFrames, StreamAfterIdleSpellAndLostFramesDecodes) {
  start(h264_camera + std::vector<std::string>{"--gop", "2"}, {"-codec", "h264", "-http-boundary", "b"});
  std::string reference = reference_h264();
  ASSERT_FALSE(reference.empty());
  {
    client first(str.port);
    ASSERT_TRUE(first.get());
    first.read_for(1000);
  }
  sleep_ms(3000);
  client next(str.port);
  ASSERT_TRUE(next.get());
  std::thread reader([&] { next.read_for(3000); });
  for (int i = 0; i < 4; i++) {
    sleep_ms(500);
    EXPECT_EQ(cam.control({"--drop", "main:1"}), 0);
  }
  reader.join();
  stream_probe p = probe_stream(dir, next.got, "b", "h264", "next");
  EXPECT_EQ(p.problem, "");
  EXPECT_EQ(p.errors, "");
  EXPECT_TRUE(p.starts_with_key_frame());
  EXPECT_EQ(h264_breaks(reference, p.es), 0);
  EXPECT_GE(p.frames.size(), 20u);
}

}  // namespace
