// Clients that do more or less than one GET and reading: requests after the
// first, heads that trickle in, more clients than descriptors, half-closed
// sockets and sockets reset before their response.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "httpd_env.h"

using namespace httpd_env;

namespace {

const std::string get_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string slow_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

// Whole parts of an MJPEG response so far; fails the test on broken framing.
std::vector<mp_part> parts_of(const client &c, const std::string &boundary) {
  std::vector<mp_part> parts;
  size_t header = http_header(boundary).size();
  if (c.got.size() > header) {
    EXPECT_EQ(c.got.substr(0, header), http_header(boundary));
    EXPECT_EQ(mp_split(c.got.substr(header), boundary, parts, true), "");
  }
  return parts;
}

bool has_jpeg_end(const std::string &got) { return got.find("\xff\xd9") != std::string::npos; }

class HttpdClients : public HttpdE2E {};

struct codec_case {
  const char *codec;
  const char *part_type;  // the one part header of a stream codec, or nullptr
};

void PrintTo(const codec_case &c, std::ostream *os) { *os << c.codec; }

class SecondRequest : public HttpdClients, public ::testing::WithParamInterface<codec_case> {};

// Requests after the first on a connection start nothing: one response
// header (and one part header), and the stream goes on.
TEST_P(SecondRequest, StartsNoSecondResponse) {
  start({}, {"-codec", GetParam().codec, "-http-boundary", "b"});
  client c(str.port);
  ASSERT_TRUE(c.get());
  ASSERT_TRUE(c.read_until([](const std::string &g) { return g.size() > 20000; }, 5000));
  std::string more = get_request;
  for (int i = 0; i < 2000; i++)
    more += get_request;
  ASSERT_TRUE(c.send_text(more + "POST / HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n"));
  size_t before = c.got.size();
  EXPECT_TRUE(c.read_for(1500));
  EXPECT_GT(c.got.size(), before + 20000) << "the stream stopped";
  EXPECT_EQ(count_of(c.got, "HTTP/1.1 200 OK"), 1u);
  if (GetParam().part_type) {
    EXPECT_EQ(count_of(c.got, std::string("Content-Type: ") + GetParam().part_type), 1u);
  } else {
    std::vector<mp_part> parts = parts_of(c, "b");
    for (size_t k = 1; k < parts.size(); k++)
      EXPECT_LT(timestamp_of(parts[k - 1]), timestamp_of(parts[k])) << "part " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SecondRequest,
                         ::testing::Values(codec_case{"mjpeg", nullptr}, codec_case{"h264", "video/avc"}),
                         [](const auto &info) { return std::string(info.param.codec); });

struct hint_case {
  const char *codec;
  const char *format;  // what players must be told: the response declares only multipart
};

void PrintTo(const hint_case &c, std::ostream *os) { *os << c.codec; }

class FormatHint : public HttpdClients, public ::testing::WithParamInterface<hint_case> {};

// The README's ways to read the streamed codecs: ffmpeg told the format
// decodes straight from the URL, the part header in front of the stream and
// all; so it does with the README's faster start, which learns the picture
// format from the first frame alone, and finds the same format.
TEST_P(FormatHint, FfmpegDecodesTheUrl) {
  start({"--main-codec", GetParam().codec}, {"-codec", GetParam().codec});
  const struct {
    const char *name;
    std::vector<std::string> options;
  } starts[] = {
      {"format hint alone", {}},
      {"faster start", {"-probesize", "32", "-flags", "low_delay"}},
  };
  std::string format;  // the frame list's header: frame rate, picture size, pixel ratio
  for (const auto &s : starts) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), s.options.begin(), s.options.end());
    argv.insert(argv.end(), {"-f", GetParam().format, "-i", str.url(), "-frames:v", "30", "-f", "framecrc",
                             dir.file("frames.crc")});
    int st = run_tool(argv, dir.file("ffmpeg.out"), dir.file("ffmpeg.err"), 40000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(read_file(dir.file("ffmpeg.err")), "");
    std::string crc = read_file(dir.file("frames.crc"));
    EXPECT_EQ(count_of(crc, "\n0,"), 30u);
    std::string header = crc.substr(0, crc.find("\n0,"));
    EXPECT_NE(header.find("#dimensions 0: 640x480"), std::string::npos) << header;
    if (format.empty())
      format = header;
    EXPECT_EQ(header, format);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FormatHint,
                         ::testing::Values(hint_case{"h264", "h264"}, hint_case{"mpeg4", "m4v"}),
                         [](const auto &info) { return std::string(info.param.codec); });

// A client that pipelines thousands of GETs costs a normal viewer nothing.
TEST_F(HttpdClients, PipeliningClientLeavesOthersTheirRate) {
  start({"--fps", "30"}, {"-codec", "mjpeg", "-http-boundary", "b"});
  client viewer(str.port);
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.read_until(has_jpeg_end, 5000));
  constexpr int window_ms = 3000;
  auto parts_in_window = [&](client *other) {
    size_t before = parts_of(viewer, "b").size();
    auto end = clock::now() + milliseconds(window_ms);
    while (clock::now() < end) {
      viewer.read_for(20);
      if (other)
        other->read_for(5);
    }
    return parts_of(viewer, "b").size() - before;
  };
  size_t alone = parts_in_window(nullptr);
  ASSERT_GT(alone, 30u) << "frames in " << window_ms << " ms";

  client piper(str.port);
  ASSERT_GE(piper.fd, 0);
  fcntl(piper.fd, F_SETFL, fcntl(piper.fd, F_GETFL) | O_NONBLOCK);
  std::string pipeline;
  for (int i = 0; i < 20000; i++)
    pipeline += get_request;
  size_t sent = 0;
  for (auto end = clock::now() + milliseconds(2000); sent < pipeline.size() && clock::now() < end;) {
    ssize_t n = send(piper.fd, pipeline.data() + sent, pipeline.size() - sent, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    piper.read_for(5);
  }
  size_t beside = parts_in_window(&piper);
  EXPECT_GE(beside * 10, alone * 9) << "alone " << alone << ", beside the pipelining client " << beside;
  EXPECT_EQ(count_of(piper.got, "HTTP/1.1 200 OK"), 1u) << "after " << sent << " bytes of requests";
  EXPECT_FALSE(piper.eof);
}

// However many bytes come, a request head that is not complete 5 s after the
// accept closes its connection; a viewer beside it goes on.
TEST_F(HttpdClients, TricklingHeadIsClosedAfterFiveSeconds) {
  start({}, {"-codec", "mjpeg"});
  client viewer(str.port);
  ASSERT_TRUE(viewer.get());
  client slow(str.port);
  auto accepted = clock::now();
  ASSERT_TRUE(slow.send_text(slow_head));
  while (!slow.eof && clock::now() - accepted < std::chrono::seconds(12)) {
    slow.send_text("a");
    slow.read_for(250);
    viewer.read_for(5);
  }
  auto lasted = clock::now() - accepted;
  EXPECT_TRUE(slow.eof) << "still open after 12 s";
  EXPECT_GE(lasted, milliseconds(4500));
  EXPECT_EQ(slow.got, "");
  viewer.got.clear();
  EXPECT_TRUE(viewer.read_until(has_jpeg_end, 5000));
  EXPECT_FALSE(viewer.eof);
}

// With the hard descriptor limit taken by connections whose heads trickle in,
// a new viewer still gets its first frame soon.
TEST_F(HttpdClients, NewViewerGetsInWhenDescriptorsRunOut) {
  str.proc.nofile = rlimit{32, 64};
  start({}, {"-codec", "mjpeg"});
  pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  std::string limits = read_file("/proc/" + std::to_string(server) + "/limits");
  EXPECT_NE(limits.find("Max open files            64                   64"), std::string::npos) << limits;

  std::vector<std::unique_ptr<client>> slow;
  for (int i = 0; i < 100; i++) {
    slow.push_back(std::make_unique<client>(str.port));
    ASSERT_TRUE(slow.back()->send_text(slow_head)) << i;
  }
  auto trickle = [&] {
    for (auto &c : slow)
      if (c->fd >= 0 && !c->send_text("a"))
        c->close_now();
  };
  trickle();
  sleep_ms(300);
  client viewer(str.port);
  auto asked = clock::now();
  ASSERT_TRUE(viewer.get());
  while (!has_jpeg_end(viewer.got) && !viewer.eof && clock::now() - asked < std::chrono::seconds(10)) {
    viewer.read_for(500);
    trickle();
  }
  EXPECT_TRUE(has_jpeg_end(viewer.got)) << "no frame after 10 s";
}

// A client that ends its side after its GET keeps receiving; one that ends it
// before its request is complete is closed.
TEST_F(HttpdClients, HalfClosedClients) {
  start({}, {"-codec", "mjpeg", "-http-boundary", "b"});
  const struct {
    const char *name;
    std::string sent;
    bool streams;
  } cases[] = {
      {"after its GET", get_request, true},
      {"inside its request head", slow_head, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    client c(str.port);
    ASSERT_TRUE(c.send_text(k.sent));
    ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
    c.read_for(2000);
    EXPECT_EQ(c.eof, !k.streams);
    if (k.streams)
      EXPECT_GE(parts_of(c, "b").size(), 10u);
    else
      EXPECT_EQ(c.got, "");
  }
}

// A client reset before its response header: that write fails and closes the
// connection, with no part header or frame tried after it. The reset may come
// too late for the header, then the first frame fails instead: each connection
// reports one failed write.
TEST_F(HttpdClients, FailedResponseHeaderCloses) {
  start({}, {"-codec", "mjpeg", "-httpd-verbose", "1"});
  constexpr size_t attempts = 10;
  for (size_t i = 0; i < attempts; i++) {
    client c(str.port);
    ASSERT_TRUE(c.send_text("GET / HTTP/1.1\r\n"));
    sleep_ms(30);
    linger reset = {1, 0};
    ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ASSERT_TRUE(c.send_text("\r\n"));
    c.close_now();
    sleep_ms(30);
  }
  // Every connection, the start's probe of the port among them, is closed.
  auto all_closed = [](const std::string &err) {
    size_t opened = count_of(err, "new_connection() connection from");
    return opened > attempts && count_of(err, "on_close() closing connection") == opened;
  };
  auto deadline = clock::now() + std::chrono::seconds(10);
  while (!all_closed(str.err()) && clock::now() < deadline)
    sleep_ms(20);
  std::string err = str.err();
  ASSERT_TRUE(all_closed(err)) << err;
  size_t heads = count_of(err, "write_conn_headers():48");
  size_t frames = count_of(err, "write_frame");
  EXPECT_GE(heads, 1u) << err;
  EXPECT_EQ(heads + frames, attempts) << err;
}

}  // namespace
