// Recordings against the simulated camera: duration, loss, signals, faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"

namespace {

using namespace std::chrono_literals;
using rec_test::to_double;
using rec_test::to_int;

class RecorderScenario : public rec_test::recording_test {};

// Waits for the first statistics line ("-pts"): the recording loop runs, and
// stop signals are the recorder's own from then on.
bool wait_for_loop(const child_proc &rec, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(rec.err_path()).find("pts: ") != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(RecorderScenario, DurationFiveSecondsOfVideo) {
  start_camera(rec_test::camera_options("h264"));
  const std::string out = file("five.mkv");
  proc_result r = record({"-duration", "5", "--", out, "h264", "g711"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  int frames = to_int(p.stream("video"), "nb_read_frames");
  EXPECT_NEAR(frames * rec_test::FRAME_30, 5.0, rec_test::FRAME_30);
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

class RecorderNoLoss : public rec_test::recording_test,
                       public ::testing::WithParamInterface<int> {};

// Every frame from the first key frame to the last one locked is in the file.
TEST_P(RecorderNoLoss, AllFramesFromTheFirstKeyFrame) {
  const int fps = GetParam();
  start_camera(rec_test::camera_options("h264", {"--fps", std::to_string(fps)}));
  const std::string out = file("all.mkv");
  proc_result r =
      record({"-v", "3", "-fps", std::to_string(fps), "-duration", "2", "--", out, "h264"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("wait first serial \\.\\.\\. (\\d+)"))) << r.err;
  long first = std::stol(m[1]);
  long last = -1;
  std::regex lock_ok("lock serial +(\\d+) \\.\\.\\. ok");
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), lock_ok);
       it != std::sregex_iterator(); ++it)
    last = std::max(last, std::stol((*it)[1]));
  EXPECT_EQ(r.err.find("Non monotonic"), std::string::npos) << r.err;

  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(to_int(p.stream("video"), "nb_read_frames"), last - first + 1);
  std::vector<double> times = rec_test::packet_times(out, 0, dir());
  ASSERT_GT(times.size(), 2u);
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); i++)
    EXPECT_LT(times[i] - times[i - 1], 1.5 / fps) << "gap before packet " << i;
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

INSTANTIATE_TEST_SUITE_P(Fps, RecorderNoLoss, ::testing::Values(30, 60));

// The first audio and the first video frame the recorder took lie within one
// capture period, one video frame and a poll or two of each other; a start
// from an older buffered audio frame lies far outside.
TEST_F(RecorderScenario, AudioStartsWithTheVideo) {
  start_camera(rec_test::camera_options("h264"));
  const std::string out = file("av.mkv");
  proc_result r = record({"-v", "5", "-duration", "1", "--", out, "h264", "g711"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(" [1-9]\\d*x\\d+, [^\n]*ts: (\\d+)"))) << r.err;
  long video_ts = std::stol(m[1]);
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(" 0x0, [^\n]*ts: (\\d+)"))) << r.err;
  long audio_ts = std::stol(m[1]);
  EXPECT_LE(std::labs(audio_ts - video_ts), 100);
}

struct stop_case {
  const char *name;
  const char *file;
  const char *video;
  const char *audio;
};

// A stop signal ends the recording with the trailer written and status 0.
TEST_F(RecorderScenario, StopSignalLeavesACompleteFile) {
  const stop_case cases[] = {
      {"mp4 needs its trailer", "stop.mp4", "h264", "none"},
      {"video and audio", "stop.mkv", "mpeg4", "g711"},
      {"audio alone", "audio.mkv", "none", "g711"},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    start_camera(rec_test::camera_options(c.video));
    const std::string out = file(c.file);
    auto rec = start_recorder({"-pts", "--", out, c.video, c.audio});
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(wait_for_loop(*rec, 20s));
    std::this_thread::sleep_for(1000ms);
    rec->send(SIGTERM);
    proc_result r = rec->wait(20000);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    rec_test::probe_result p = rec_test::probe(out, dir());
    ASSERT_TRUE(p.ok) << p.error;
    bool video = std::string(c.video) != "none";
    bool audio = std::string(c.audio) != "none";
    EXPECT_EQ(p.streams.size(), size_t(video) + size_t(audio));
    if (video) {
      EXPECT_GT(to_int(p.stream("video"), "nb_read_frames"), 10);
    }
    if (audio) {
      EXPECT_GT(to_int(p.stream("audio"), "nb_read_frames"), 10);
    }
    EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
  }
}

TEST_F(RecorderScenario, UnknownExtensionWritesMpegProgramStream) {
  start_camera(rec_test::camera_options("h264"));
  const std::string out = file("out.xyz");
  proc_result r = record({"-duration", "1", "--", out, "h264"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("recorder: Could not deduce output format from file extension of " + out +
                       ": using MPEG\n"),
            std::string::npos)
      << r.err;
  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.format["format_name"], "mpeg");
  EXPECT_EQ(p.stream("video")["codec_name"], "h264");
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

// A failed packet write ends the recording at once, without a duration or a
// signal, and the exit status tells.
TEST_F(RecorderScenario, FailedWriteEndsTheRecordingWithStatus1) {
  start_camera(rec_test::camera_options("mjpeg"));
  const struct {
    const char *audio;
    const char *message;
  } cases[] = {
      {"none", "recorder: Error while writing video frame: No space left on device\n"},
      // Whichever stream's packet fills the buffer first reports.
      {"g711",
       "recorder: Error (while writing video|writing audio) frame: No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.audio);
    const std::string out = file(std::string("full-") + c.audio + ".avi");
    ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
    proc_result r = record({"--", out, "mjpeg", c.audio});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << r.err;
  }
}

// Lock errors and lost frames in the middle: the reader resynchronises, and
// the file keeps playing across the gap.
class RecorderResync : public rec_test::recording_test,
                       public ::testing::WithParamInterface<const char *> {};

TEST_P(RecorderResync, KeepsPlayingAcrossLockErrorsAndLostFrames) {
  const std::string codec = GetParam();
  start_camera(rec_test::camera_options(codec));
  const std::string out = file("gap.mkv");
  auto rec = start_recorder({"-v", "3", "-pts", "-duration", "3", "--", out, codec});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_loop(*rec, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cam().inject_lock_error(codec, 3, -104), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cam().drop(codec, 15), 0);
  proc_result r = rec->wait(30000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("failed: error operation"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failed: request data loss"), std::string::npos) << r.err;

  std::vector<double> times = rec_test::packet_times(out, 0, dir());
  ASSERT_GT(times.size(), 30u);
  double widest = 0;
  for (size_t i = 1; i < times.size(); i++) {
    EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
    widest = std::max(widest, times[i] - times[i - 1]);
  }
  EXPECT_GE(widest, 10 * rec_test::FRAME_30);
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderResync, ::testing::Values("mjpeg", "h264"));

}  // namespace
