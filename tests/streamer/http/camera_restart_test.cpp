// The HTTP streamer when its camera goes away and another starts under its
// name, when every lock of its stream fails for a while or one fails, and
// when the camera pauses.
#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "cpu_time.h"
#include "frame_digests.h"
#include "httpd_env.h"

using namespace httpd_env;

namespace {

// The camera's clock: milliseconds of CLOCK_MONOTONIC, as its timestamps.
uint32_t camera_clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

uint32_t part_ms(const mp_part &p) {
  auto t = timestamp_of(p);
  return t ? static_cast<uint32_t>(t->first * 1000 + t->second / 1000) : 0;
}

class StreamerCameraRestart : public ::testing::Test {
 protected:
  temp_dir dir;
  std::unique_ptr<camera_test::camera_sim> cam;
  streamer str;

  void start(const std::vector<std::string> &camera_args, const std::vector<std::string> &streamer_args) {
    cam = std::make_unique<camera_test::camera_sim>(options(camera_args));
    ASSERT_TRUE(cam->ok()) << cam->error();
    str.err_path = dir.file("streamer.err");
    std::vector<std::string> argv{STREAMER_PATH, "-httpd", std::to_string(str.port)};
    argv.insert(argv.end(), streamer_args.begin(), streamer_args.end());
    ASSERT_TRUE(str.proc.start(argv, {cam->env()}, dir.file("streamer.out"), str.err_path));
    ASSERT_TRUE(str.wait_listening(10000)) << str.err();
  }
  // Stops the camera; its frame memory stays, as the streamer maps it.
  void stop_camera() { cam->stop(SIGTERM, false); }
  // Starts another camera under the same name; the camera clock at its start.
  uint32_t start_camera_again(const std::vector<std::string> &camera_args) {
    uint32_t at = camera_clock_ms();
    cam = std::make_unique<camera_test::camera_sim>(options(camera_args), true, cam->instance());
    EXPECT_TRUE(cam->ok()) << cam->error();
    return at;
  }
  std::vector<std::string> options(std::vector<std::string> args) const {
    args.insert(args.end(), {"--hw-params", dir.file("hw_params"), "--loop-seconds", "1"});
    return args;
  }
  // Parts of a response body read so far, whole ones only.
  static std::vector<mp_part> parts_of(const std::string &body) {
    std::vector<mp_part> parts;
    EXPECT_EQ(mp_split(body, "b", parts, true), "");
    return parts;
  }
};

const std::string mjpeg_head = http_header("b");

void expect_whole_jpegs(const std::vector<mp_part> &parts) {
  for (const mp_part &p : parts) {
    ASSERT_GE(p.body.size(), 4u);
    EXPECT_EQ(p.body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(p.body.substr(p.body.size() - 2), "\xff\xd9");
  }
}

// A viewer that stays connected gets the new camera's frames after the
// restart; so does one that connects to a streamer that was idle meanwhile.
TEST_F(StreamerCameraRestart, MjpegViewersGetTheNewCamerasFrames) {
  start({"--fps", "30"}, {"-codec", "mjpeg", "-http-boundary", "b"});
  client watching(str.port);
  ASSERT_TRUE(watching.get());
  auto enough = [](size_t n) {
    return [n](const std::string &got) {
      return got.size() > mjpeg_head.size() && parts_of(got.substr(mjpeg_head.size())).size() >= n;
    };
  };
  ASSERT_TRUE(watching.read_until(enough(10), 10000)) << str.err();
  watching.read_for(300);
  const size_t before = parts_of(watching.got.substr(mjpeg_head.size())).size();

  stop_camera();
  const uint32_t restarted_at = start_camera_again({"--fps", "30"});
  ASSERT_TRUE(watching.read_until(enough(before + 30), 15000)) << str.err();
  std::vector<mp_part> parts = parts_of(watching.got.substr(mjpeg_head.size()));
  expect_whole_jpegs(parts);
  size_t fresh = 0;
  for (size_t i = 1; i < parts.size(); i++) {
    EXPECT_GT(static_cast<int32_t>(part_ms(parts[i]) - part_ms(parts[i - 1])), 0) << "part " << i;
    fresh += static_cast<int32_t>(part_ms(parts[i]) - restarted_at) > 0;
  }
  EXPECT_GE(fresh, 20u) << "frames of the new camera";
  std::string err = str.err();
  EXPECT_NE(err.find("streamer: Camera gone: waiting for it\n"), std::string::npos) << err;
  EXPECT_NE(err.find("streamer: Camera back: going on from MJPEG frame "), std::string::npos) << err;

  // No viewer while the camera restarts.
  watching.close_now();
  stop_camera();
  const uint32_t idle_restart_at = start_camera_again({"--fps", "30"});
  client late(str.port);
  ASSERT_TRUE(late.get());
  ASSERT_TRUE(late.read_until(enough(20), 15000)) << str.err();
  parts = parts_of(late.got.substr(mjpeg_head.size()));
  expect_whole_jpegs(parts);
  // The first may be the frame held from before the restart.
  for (size_t i = 1; i < parts.size(); i++)
    EXPECT_GT(static_cast<int32_t>(part_ms(parts[i]) - idle_restart_at), 0) << "part " << i;
}

// After the restart an H.264 viewer gets the new camera's stream headers and
// key frame first, and the whole body decodes.
TEST_F(StreamerCameraRestart, H264ViewerGetsAKeyFrameOfTheNewCamera) {
  start({"--fps", "30", "--gop", "30"}, {"-codec", "h264", "-http-boundary", "b"});
  client watching(str.port);
  ASSERT_TRUE(watching.get());
  watching.read_for(1500);
  stop_camera();
  // What the old camera sent: all of it is on its way once the pump has seen
  // the camera go, and has arrived once nothing more comes for a while.
  for (int i = 0; i < 500 && str.err().find("streamer: Camera gone: waiting for it\n") == std::string::npos; i++)
    watching.read_for(20);
  for (size_t had = SIZE_MAX; had != watching.got.size();) {
    had = watching.got.size();
    watching.read_for(300);
  }
  const size_t mark = watching.got.size();
  start_camera_again({"--fps", "30", "--gop", "30"});
  watching.read_for(2000);
  ASSERT_GT(watching.got.size(), mark + 1000) << str.err();

  const std::string start_code("\0\0\1", 3);
  std::vector<int> nal_types;
  for (size_t p = watching.got.find(start_code, mark); p != std::string::npos && p + 3 < watching.got.size();
       p = watching.got.find(start_code, p + 3))
    nal_types.push_back(watching.got[p + 3] & 0x1f);
  auto first_slice = std::find_if(nal_types.begin(), nal_types.end(), [](int t) { return t == 1 || t == 5; });
  ASSERT_NE(first_slice, nal_types.end());
  EXPECT_EQ(*first_slice, 5) << "the first picture after the restart is a key frame";
  EXPECT_NE(std::find(nal_types.begin(), first_slice, 7), first_slice) << "with its sequence header before it";

  const std::string head = http_header("b") + "--b\r\nContent-Type: video/avc\r\nContent-Length: 18446744073709551615\r\n\r\n";
  ASSERT_EQ(watching.got.substr(0, head.size()), head);
  std::string es = watching.got.substr(head.size());
  trim_to_whole_pictures(es, h264_is_slice);
  write_file(dir.file("body.h264"), es);
  int st = run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", dir.file("body.h264"), "-f",
                     "null", "-"},
                    dir.file("ffmpeg.out"), dir.file("ffmpeg.err"), 30000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(read_file(dir.file("ffmpeg.err")), "");
}

// Every lock of the stream fails for 3 s while a viewer watches: neither
// process spins, and the stream goes on afterwards.
TEST_F(StreamerCameraRestart, FailingLocksCostNoBusyLoop) {
  start({"--fps", "30"}, {"-codec", "h264", "-http-boundary", "b"});
  client watching(str.port);
  ASSERT_TRUE(watching.get());
  watching.read_for(1000);
  ASSERT_GT(watching.got.size(), 1000u) << str.err();
  const pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(cam->inject_lock_error("main", 1000000000, -104), 0);
  cpu_share cpu({str.proc.pid(), server});
  cpu.start();
  watching.read_for(3000);
  const double share = cpu.share();
  ASSERT_EQ(cam->inject_lock_error("main", 0, 0), 0);
  EXPECT_LT(share, 0.05) << "of a core while every lock failed";
  const size_t mark = watching.got.size();
  watching.read_for(1500);
  EXPECT_GT(watching.got.size(), mark + 1000) << "the stream goes on\n" << str.err();
}

// A lock error while the pump is caught up with the camera costs an H.264
// viewer no picture: its body is an unbroken run of the camera's loop. Frames
// that the camera lost still make it start again at a key frame.
class StreamerLockError : public StreamerCameraRestart, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamerLockError, ViewerGetsAnUnbrokenRun) {
  const bool lost = GetParam();
  // One key frame every 2 s, one GOP per loop.
  start({"--size", "320x240", "--gop", "60"}, {"-codec", "h264", "-http-boundary", "b", "-v", "3"});
  camera_test::lib_session lib(*cam);
  ASSERT_TRUE(lib.ok());
  ASSERT_TRUE(camera_test::capture_camera_stream(camera_test::MAIN, 60, dir.file("clean.h264")));
  std::vector<std::string> loop = camera_test::picture_digests(dir.file("clean.h264"), "h264");
  ASSERT_EQ(loop.size(), 60u);

  client watching(str.port);
  ASSERT_TRUE(watching.get());
  ASSERT_TRUE(watching.read_until([](const std::string &got) { return got.size() > 2000; }, 10000)) << str.err();
  // Half a second after a key frame: what would be lost up to the next one
  // is most of a GOP.
  ASSERT_GE(camera_test::wait_key_frame(camera_test::MAIN), 0);
  watching.read_for(500);
  if (lost)
    ASSERT_EQ(cam->drop("main", 15), 0);
  else
    ASSERT_TRUE(camera_test::lock_error_while_caught_up(
        *cam, [&](int ms) { watching.read_for(ms); }, [&] { return str.err(); }))
        << str.err();
  watching.read_for(3000);

  stream_probe p = probe_stream(dir, watching.got, "b", "h264", "viewer");
  ASSERT_EQ(p.problem, "");
  std::vector<std::string> got = camera_test::picture_digests(dir.file("viewer.es"), "h264");
  EXPECT_EQ(camera_test::run_across_fault(got, loop, lost), "");
  if (!lost) {
    // About 4 s of the camera's 30 frames a second.
    EXPECT_GE(got.size(), 90u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamerLockError, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "frames_lost" : "lock_error"; });

// A lock error while the pump is caught up with the camera's MJPEG stream
// costs the viewer no picture: it gets an unbroken run of the camera's loop,
// each picture once. Eight frames a second keep a loaded machine from making
// the pump skip one.
TEST_F(StreamerCameraRestart, MjpegViewerGetsEveryPictureAcrossALockError) {
  // A key frame a second: the 1 s loop holds 8 pictures.
  start({"--size", "320x240", "--fps", "8", "--gop", "8"}, {"-codec", "mjpeg", "-http-boundary", "b", "-v", "3"});
  camera_test::lib_session lib(*cam);
  ASSERT_TRUE(lib.ok());
  const std::vector<std::string> loop = camera_test::camera_frames(camera_test::MJPEG, 8);
  ASSERT_EQ(loop.size(), 8u);

  client watching(str.port);
  ASSERT_TRUE(watching.get());
  ASSERT_TRUE(watching.read_until(
      [](const std::string &got) { return got.size() > mjpeg_head.size() && !parts_of(got.substr(mjpeg_head.size())).empty(); },
      10000))
      << str.err();
  watching.read_for(300);
  ASSERT_TRUE(camera_test::lock_error_while_caught_up(
      *cam, [&](int ms) { watching.read_for(ms); }, [&] { return str.err(); }, 5, "mjpeg"))
      << str.err();
  watching.read_for(1500);

  std::vector<std::string> got;
  for (const mp_part &p : parts_of(watching.got.substr(mjpeg_head.size())))
    got.push_back(p.body);
  EXPECT_GE(got.size(), 15u);
  EXPECT_EQ(camera_test::run_from_current_frame(got, loop), "") << str.err();
}

// The camera is there but publishes nothing (a stalled sensor, an encoder
// being set up anew) and the server process is killed: the pump ends within
// 2 s as when its request wait reads end of file. The viewer comes before the
// pause (the pump waits for the next frame) or during it (for the first).
struct camera_pause_case {
  const char *name;
  const char *codec;
  bool viewer_first;
};

void PrintTo(const camera_pause_case &c, std::ostream *os) { *os << c.name; }

class StreamerCameraPause : public StreamerCameraRestart, public ::testing::WithParamInterface<camera_pause_case> {};

TEST_P(StreamerCameraPause, ServerEndingEndsThePump) {
  const camera_pause_case &pc = GetParam();
  start({"--fps", "30"}, {"-codec", pc.codec, "-http-boundary", "b"});
  const pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  client watching(str.port);
  if (pc.viewer_first) {
    ASSERT_TRUE(watching.get());
    ASSERT_TRUE(watching.read_until([](const std::string &got) { return got.size() > 2000; }, 10000)) << str.err();
  }
  ASSERT_EQ(cam->pause(), 0);
  if (!pc.viewer_first) {
    ASSERT_TRUE(watching.get());
    // The server sends the pump its first request right after the response head.
    ASSERT_TRUE(watching.read_until([](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; },
                                    10000))
        << str.err();
  }
  sleep_ms(500);  // well into the wait

  kill(server, SIGKILL);
  int st = str.proc.wait(2000);
  ASSERT_GE(st, 0) << "the pump is still running\n" << str.err();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1) << str.err();
  EXPECT_NE(str.err().find("streamer: wait frame request failed: Broken pipe\n"), std::string::npos) << str.err();
  // The killed server lets its listening socket go as it is reaped.
  ASSERT_GE(wait_pid(server, 2000), 0);
  EXPECT_TRUE(port_free(str.port));
}

INSTANTIATE_TEST_SUITE_P(Waits, StreamerCameraPause,
                         ::testing::Values(camera_pause_case{"h264_next_frame", "h264", true},
                                           camera_pause_case{"mjpeg_next_frame", "mjpeg", true},
                                           camera_pause_case{"h264_first_frame", "h264", false},
                                           camera_pause_case{"mjpeg_first_frame", "mjpeg", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// While the pump waits for a camera that has gone, the end of either process
// still ends both: the server's end as when the pump waits for a request, a
// stop of the pump as a stop. The viewer comes before the camera goes (the
// pump follows the camera from its frame loop) or after (from its wait for
// the first frame).
struct camera_wait_case {
  const char *name;
  const char *codec;
  bool viewer_first;
  bool to_server;  // the signal goes to the server, else to the pump
  int sig;
  int pump_status;
};

void PrintTo(const camera_wait_case &c, std::ostream *os) { *os << c.name; }

class StreamerCameraWait : public StreamerCameraRestart, public ::testing::WithParamInterface<camera_wait_case> {};

TEST_P(StreamerCameraWait, EitherProcessEndingEndsBoth) {
  const camera_wait_case &wc = GetParam();
  start({"--fps", "30"}, {"-codec", wc.codec, "-http-boundary", "b"});
  const pid_t server = str.server_pid();
  ASSERT_GT(server, 0);
  client watching(str.port);
  if (wc.viewer_first) {
    ASSERT_TRUE(watching.get());
    ASSERT_TRUE(watching.read_until([](const std::string &got) { return got.size() > 2000; }, 10000)) << str.err();
  }
  cam->stop();
  if (!wc.viewer_first) {
    ASSERT_TRUE(watching.get());
  }
  const std::string waiting = "streamer: Camera gone: waiting for it\n";
  for (int i = 0; i < 500 && str.err().find(waiting) == std::string::npos; i++)
    sleep_ms(10);
  ASSERT_NE(str.err().find(waiting), std::string::npos) << str.err();
  sleep_ms(100);  // well into the wait

  kill(wc.to_server ? server : str.proc.pid(), wc.sig);
  int st = str.proc.wait(2000);
  ASSERT_GE(st, 0) << "the pump is still running\n" << str.err();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), wc.pump_status) << str.err();
  int server_st = wait_pid(server, 2000);
  ASSERT_GE(server_st, 0) << "the server is still running\n" << str.err();
  if (!wc.to_server) {
    EXPECT_TRUE(WIFEXITED(server_st) && WEXITSTATUS(server_st) == 0) << server_st;
  }
  EXPECT_TRUE(port_free(str.port));
  const bool broken_pipe = str.err().find("streamer: wait frame request failed: Broken pipe\n") != std::string::npos;
  EXPECT_EQ(broken_pipe, wc.to_server) << str.err();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamerCameraWait,
    ::testing::Values(camera_wait_case{"server_killed_mjpeg", "mjpeg", true, true, SIGKILL, 1},
                      camera_wait_case{"server_killed_h264", "h264", true, true, SIGKILL, 1},
                      camera_wait_case{"server_killed_before_the_first_frame", "mjpeg", false, true, SIGKILL, 1},
                      camera_wait_case{"server_stopped", "h264", true, true, SIGTERM, 1},
                      camera_wait_case{"pump_stopped", "h264", true, false, SIGTERM, 0},
                      camera_wait_case{"pump_stopped_before_the_first_frame", "mjpeg", false, false, SIGTERM, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
