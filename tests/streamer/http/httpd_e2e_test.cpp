// The HTTP mode end to end: a simulated camera, the streamer, and real
// clients (raw sockets, curl, ffmpeg, ffprobe).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "httpd_env.h"

using namespace httpd_env;

namespace {

// The boundary that a response header declares, without its two dashes.
std::string declared_boundary(const std::string &head) {
  const std::string key = "boundary=--";
  size_t p = head.find(key);
  if (p == std::string::npos)
    return "";
  return head.substr(p + key.size(), head.find("\r\n", p) - p - key.size());
}

bool is_timestamp(const std::string &s) {
  size_t dot = s.find('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < s.size() &&
         s.find_first_not_of("0123456789.") == std::string::npos && s.find('.', dot + 1) == std::string::npos;
}

struct part_case {
  const char *codec;
  const char *boundary;  // nullptr: the server's own
  const char *type;
};

void PrintTo(const part_case &c, std::ostream *os) { *os << c.codec << (c.boundary ? " with boundary" : ""); }

class PartLayout : public HttpdE2E, public ::testing::WithParamInterface<part_case> {};

// curl sees the exact response header, and every part is whole and labelled.
TEST_P(PartLayout, CurlSeesExactHeaderAndParts) {
  const part_case &c = GetParam();
  std::vector<std::string> args = {"-codec", c.codec};
  if (c.boundary)
    args.insert(args.end(), {"-http-boundary", c.boundary});
  start({}, args);
  int st = run_tool({"/usr/bin/curl", "-s", "-N", "--max-time", "2", "-D", dir.file("head"), "-o",
                     dir.file("body"), str.url()},
                    dir.file("curl.out"), dir.file("curl.err"), 20000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 28) << "curl should end by its own time limit";

  std::string head = read_file(dir.file("head"));
  std::string boundary = c.boundary ? c.boundary : declared_boundary(head);
  ASSERT_FALSE(boundary.empty()) << head;
  EXPECT_EQ(head, http_header(boundary));

  std::vector<mp_part> parts;
  ASSERT_EQ(mp_split(read_file(dir.file("body")), boundary, parts, true), "");
  ASSERT_GE(parts.size(), 10u);
  for (const mp_part &p : parts) {
    EXPECT_EQ(p.value("Content-Type"), c.type);
    EXPECT_TRUE(is_timestamp(p.value("X-Timestamp"))) << p.head;
    if (std::string(c.codec) == "mjpeg") {
      std::string expect = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(p.body.size()) + "\r\nX-Resolution: 640*480\r\nX-Timestamp: " +
                           p.value("X-Timestamp") + "\r\n\r\n";
      EXPECT_EQ(p.head, expect);
      ASSERT_GE(p.body.size(), 4u);
      EXPECT_EQ(p.body.substr(0, 2), "\xff\xd8");
      EXPECT_EQ(p.body.substr(p.body.size() - 2), "\xff\xd9");
    } else {
      std::string expect = "--" + boundary + "\r\nContent-Type: audio/wav\r\nContent-Length: " +
                           std::to_string(p.body.size()) + "\r\nX-Timestamp: " + p.value("X-Timestamp") +
                           "\r\nX-Codec: U-LAW\r\nX-Bitrate: 8000\r\nX-Tag: " + p.value("X-Tag") + "\r\n\r\n";
      EXPECT_EQ(p.head, expect);
      EXPECT_GT(p.body.size(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PartLayout,
                         ::testing::Values(part_case{"mjpeg", "frame", "image/jpeg"},
                                           part_case{"mjpeg", nullptr, "image/jpeg"},
                                           part_case{"g711", "audio", "audio/wav"}),
                         [](const auto &info) {
                           return std::string(info.param.codec) + (info.param.boundary ? "_given" : "_default");
                         });

TEST_F(HttpdE2E, FfmpegDecodesAHundredMjpegFrames) {
  start({}, {"-codec", "mjpeg"});
  int st = run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", str.url("/video.mjpg"), "-frames:v",
                     "100", "-f", "framecrc", dir.file("frames.crc")},
                    dir.file("ffmpeg.out"), dir.file("ffmpeg.err"), 40000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(dir.file("ffmpeg.err")), "");
  std::string crc = read_file(dir.file("frames.crc"));
  int frames = 0;
  for (size_t p = 0; (p = crc.find("\n0,", p)) != std::string::npos; p++)
    frames++;
  EXPECT_EQ(frames, 100);
}

struct stream_case {
  const char *codec;
  const char *camera_codec;
};

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.codec; }

class StreamLayout : public HttpdE2E, public ::testing::WithParamInterface<stream_case> {
 protected:
  // Checks the heads of a stream response and decodes its body from the first byte.
  void expect_decodes(const std::string &got, const char *name) {
    stream_probe probe = probe_stream(dir, got, "b", GetParam().codec, name);
    ASSERT_EQ(probe.problem, "") << name;
    EXPECT_EQ(probe.errors, "") << name;
    EXPECT_TRUE(probe.starts_with_key_frame()) << name;
    EXPECT_GE(probe.frames.size(), 20u) << name;
  }
};

// A client that joins in the middle of a GOP starts at the next I frame.
TEST_P(StreamLayout, BodyDecodesFromFirstByteAlsoForALateJoiner) {
  start({"--main-codec", GetParam().camera_codec, "--gop", "30", "--fps", "30"},
        {"-codec", GetParam().codec, "-http-boundary", "b"});
  client first(str.port);
  ASSERT_TRUE(first.get());
  first.read_for(1400);  // into the second GOP
  client late(str.port);
  ASSERT_TRUE(late.get());
  std::thread t([&] { late.read_for(2500); });
  first.read_for(2500);
  t.join();
  expect_decodes(first.got, "first");
  expect_decodes(late.got, "late");
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamLayout,
                         ::testing::Values(stream_case{"h264", "h264"}, stream_case{"mpeg4", "mpeg4"}),
                         [](const auto &info) { return std::string(info.param.codec); });

TEST_F(HttpdE2E, FiftyClientsReceiveTheSameFrames) {
  start({}, {"-codec", "mjpeg", "-http-boundary", "f"});
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 50; i++) {
    clients.push_back(std::make_unique<client>(str.port));
    ASSERT_GE(clients.back()->fd, 0);
  }
  for (auto &c : clients)
    ASSERT_TRUE(c->get());
  // The client served last joined last: every frame it got from its first on
  // must reach every other client too. Read all of them together until each
  // holds 25 parts and has come as far as the 20th part of that client.
  auto deadline = clock::now() + std::chrono::seconds(20);
  std::vector<std::vector<mp_part>> parts(clients.size());
  size_t header = http_header("f").size();
  size_t last_joiner = 0;
  for (bool all = false; !all && clock::now() < deadline;) {
    all = true;
    for (size_t i = 0; i < clients.size(); i++) {
      clients[i]->read_until([](const std::string &) { return false; }, 5);
      parts[i].clear();
      if (clients[i]->got.size() > header)
        mp_split(clients[i]->got.substr(header), "f", parts[i], true);
      all = all && parts[i].size() >= 25;
    }
    if (!all)
      continue;
    for (size_t i = 0; i < clients.size(); i++)
      if (timestamp_of(parts[i][0]) > timestamp_of(parts[last_joiner][0]))
        last_joiner = i;
    for (size_t i = 0; i < clients.size(); i++)
      all = all && timestamp_of(parts[i].back()) >= timestamp_of(parts[last_joiner][19]);
  }
  std::map<std::string, std::string> reference;
  for (size_t k = 0; k < 20 && k < parts[last_joiner].size(); k++)
    reference[parts[last_joiner][k].value("X-Timestamp")] = parts[last_joiner][k].body;
  ASSERT_EQ(reference.size(), 20u);
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_EQ(clients[i]->got.substr(0, header), http_header("f")) << "client " << i;
    ASSERT_GE(parts[i].size(), 25u) << "client " << i;
    // One request at a time: each frame once, in camera order.
    for (size_t k = 1; k < parts[i].size(); k++)
      EXPECT_LT(timestamp_of(parts[i][k - 1]), timestamp_of(parts[i][k])) << "client " << i << " part " << k;
    std::map<std::string, std::string> seen;
    for (const mp_part &p : parts[i])
      seen[p.value("X-Timestamp")] = p.body;
    for (const auto &[ts, body] : reference) {
      ASSERT_TRUE(seen.count(ts)) << "client " << i << " missed " << ts;
      EXPECT_TRUE(seen[ts] == body) << "client " << i << " at " << ts;
    }
  }
}

TEST_F(HttpdE2E, ConnectCyclesLeaveNoDescriptorsOrMemoryBehind) {
  start({}, {"-codec", "mjpeg"});
  pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  auto cycle = [&] {
    client c(str.port);
    ASSERT_TRUE(c.get());
    ASSERT_TRUE(c.read_until([](const std::string &g) { return g.find("\xff\xd9") != std::string::npos; }, 5000));
  };
  for (int i = 0; i < 10; i++)
    cycle();
  // The server closes a connection a moment after the client has gone.
  const int fds = settled_fd_count(server);
  // Anonymous memory only: the camera's frame memory is shared and counts in
  // the resident size as more of its pages are read.
  long rss = memory_kb(server, "RssAnon:");
  long data = memory_kb(server, "VmData:");
  for (int i = 0; i < 100; i++)
    cycle();
  EXPECT_LE(settled_fd_count(server, 0, fds), fds) << fd_listing(server);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back; its leak check runs at the end instead
  EXPECT_LE(memory_kb(server, "VmData:"), data + 256);
  EXPECT_LE(memory_kb(server, "RssAnon:"), rss + 256);
#else
  (void)data;
  (void)rss;
#endif
  // A normal end, so that a leak checker in the server gets to run.
  kill(server, SIGTERM);
  ASSERT_GE(str.proc.wait(10000), 0);
  int st = wait_pid(server, 10000);
  EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(HttpdE2E, RequestsOtherThanGetGetNoBytes) {
  start({}, {"-codec", "mjpeg", "-httpd-verbose", "1"});
  const struct {
    const char *name;
    std::string request;
  } cases[] = {
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"malformed", "GARBAGE\x01 / HTTP/9\r\n\r\n"},
      {"head too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n"},
  };
  for (const auto &c : cases) {
    client cl(str.port);
    ASSERT_TRUE(cl.send_text(c.request)) << c.name;
    cl.read_until([](const std::string &) { return false; }, 5000);
    EXPECT_TRUE(cl.eof) << c.name << ": not closed";
    EXPECT_EQ(cl.got, "") << c.name;
  }
  std::string err = str.err();
  EXPECT_NE(err.find("request_complete() method is not a GET, closing"), std::string::npos) << err;
  EXPECT_NE(err.find("new_connection() connection from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("on_close() closing connection with 127.0.0.1\n"), std::string::npos) << err;
}

TEST_F(HttpdE2E, GetOnAnyPathStreams) {
  start({}, {"-codec", "mjpeg", "-http-boundary", "p"});
  for (const char *path : {"/", "/video.mjpg", "/a/b/c?x=1&y=2", "/index.html#top"}) {
    client cl(str.port);
    ASSERT_TRUE(cl.get(path)) << path;
    std::string head = http_header("p");
    cl.read_until([&](const std::string &g) { return g.find("\xff\xd9\r\n") != std::string::npos; }, 5000);
    ASSERT_GT(cl.got.size(), head.size()) << path;
    EXPECT_EQ(cl.got.substr(0, head.size()), head) << path;
    EXPECT_EQ(cl.got.substr(head.size(), 5), "--p\r\n") << path;
  }
}

// A port that cannot be listened on ends the server; the pump then ends too.
TEST_F(HttpdE2E, PortThatCannotBeListenedOnEndsBothProcesses) {
  ASSERT_TRUE(cam.start(dir));
  // A listener of its own on the streamer's port, which the streamer holds for the test.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(str.port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const struct {
    std::string port;
    std::string error;
  } cases[] = {
      {std::to_string(str.port), "Address already in use"},
      {"70000", "Invalid argument"},
  };
  for (const auto &c : cases) {
    proc_group p;
    ASSERT_TRUE(p.start({STREAMER_PATH, "-httpd", c.port}, {cam.env()}, dir.file("out"), dir.file("err")));
    int st = p.wait(10000);
    std::string err = read_file(dir.file("err"));
    ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << err;
    EXPECT_EQ(WEXITSTATUS(st), 1) << c.port;
    EXPECT_TRUE(p.reap_group(5000)) << c.port;
    EXPECT_NE(err.find("httpd(): cannot listen on port " + c.port + ": " + c.error), std::string::npos) << err;
  }
  close(holder);
}

// Stops: by the server's own signal watchers, through the pipes, or both.
class StopE2E : public HttpdE2E {
 protected:
  pid_t server = -1;
  std::unique_ptr<client> c;
  void start_streaming(bool with_client) {
    start({}, {"-codec", "mjpeg"});
    server = str.server_pid();
    ASSERT_GT(server, 0);
    if (with_client) {
      c = std::make_unique<client>(str.port);
      ASSERT_TRUE(c->get());
      ASSERT_TRUE(c->read_until([](const std::string &g) { return g.find("\xff\xd9") != std::string::npos; }, 5000));
    }
  }
  // The exit status of the server process, reaped once its parent has gone.
  int server_status() {
    int st = wait_pid(server, 10000);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST_F(StopE2E, SigtermToTheServerEndsBoth) {
  start_streaming(true);
  kill(server, SIGTERM);
  int st = str.proc.wait(10000);
  ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << str.err();
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(server_status(), 0);
  // At verbosity 0 the server writes its start, port, the signal and its end, in order.
  std::string err = str.err();
  size_t at = 0;
  for (const std::string &line : std::vector<std::string>{"streamer: httpd() Starting ...\n",
                                 "streamer: httpd() listening on port " + std::to_string(str.port) + "\n",
                                 std::string("streamer: Terminated signal received\n"), std::string("streamer: httpd() exit\n")}) {
    size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << err;
    at = found + line.size();
  }
  for (const char *quiet : {"connection", "entry", "leave"})
    EXPECT_EQ(err.find(quiet), std::string::npos) << quiet << " in\n" << err;
  c->read_until([](const std::string &) { return false; }, 5000);
  EXPECT_TRUE(c->eof);
}

struct stop_case {
  const char *name;
  int sig;
  bool with_client;
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

class StopPump : public StopE2E, public ::testing::WithParamInterface<stop_case> {};

// A signal to the pump's process alone ends the whole streamer within a
// second or so, clients or not: a stop through the pump's closing steps with
// status 0, a kill as a kill; the server follows through end of file on the
// frame pipe and frees the port.
TEST_P(StopPump, SignalToThePumpAloneEndsBoth) {
  const stop_case &sc = GetParam();
  start_streaming(sc.with_client);
  kill(str.proc.pid(), sc.sig);
  int st = str.proc.wait(2000);
  ASSERT_GE(st, 0) << "the pump is still running\n" << str.err();
  if (sc.sig == SIGKILL) {
    EXPECT_TRUE(WIFSIGNALED(st));
  } else {
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << str.err();
  }
  int server_st = wait_pid(server, 2000);
  ASSERT_GE(server_st, 0) << "the server is still running\n" << str.err();
  EXPECT_TRUE(WIFEXITED(server_st) && WEXITSTATUS(server_st) == 0) << server_st;
  EXPECT_TRUE(port_free(str.port));
  std::string err = str.err();
  EXPECT_NE(err.find("pipe_from_cb() EOF on parent pipe"), std::string::npos) << err;
  EXPECT_NE(err.find("httpd() exit"), std::string::npos) << err;
  if (sc.with_client) {
    c->read_until([](const std::string &) { return false; }, 5000);
    EXPECT_TRUE(c->eof);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopPump,
                         ::testing::Values(stop_case{"SIGKILL_idle", SIGKILL, false},
                                           stop_case{"SIGKILL_streaming", SIGKILL, true},
                                           stop_case{"SIGTERM_idle", SIGTERM, false},
                                           stop_case{"SIGTERM_streaming", SIGTERM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class StopBoth : public StopE2E, public ::testing::WithParamInterface<stop_case> {};

TEST_P(StopBoth, SignalToBothLeavesNothingRunning) {
  start_streaming(GetParam().with_client);
  str.proc.signal_group(GetParam().sig);
  int st = str.proc.wait(10000);
  ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << str.err();
  EXPECT_EQ(server_status(), 0);
  EXPECT_FALSE(alive(server));
  EXPECT_NE(str.err().find("httpd() exit"), std::string::npos) << str.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBoth,
                         ::testing::Values(stop_case{"SIGINT_streaming", SIGINT, true},
                                           stop_case{"SIGINT_before_any_client", SIGINT, false},
                                           stop_case{"SIGTERM_before_any_client", SIGTERM, false},
                                           stop_case{"SIGQUIT_streaming", SIGQUIT, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A terminal's interrupt reaches both processes at once: each runs its closing
// steps, and standard output gets nothing but one closing delimiter from each.
TEST_F(HttpdE2E, BothProcessesRunClosingSteps) {
  start({}, {"-http-boundary", "B", "-stdout", "-v", "1"});
  pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  str.proc.signal_group(SIGINT);
  int st = str.proc.wait(20000);
  ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << str.err();
  EXPECT_EQ(WEXITSTATUS(st), 0) << str.err();
  // The pump does not wait for the server: read the output once both are gone.
  for (int i = 0; i < 500 && alive(server); ++i)
    sleep_ms(10);
  EXPECT_FALSE(alive(server)) << "server process still running";
  EXPECT_EQ(read_file(dir.file("streamer.out")), "--B--\r\n\r\n--B--\r\n\r\n");
  std::string err = str.err();
  size_t first = err.find("streamer: frames_loop: ok\n");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("streamer: frames_loop: ok\n", first + 1), std::string::npos) << err;
}

}  // namespace
