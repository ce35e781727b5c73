// Recordings against the simulated camera: duration, loss, signals, faults.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "frame_digests.h"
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

// A polling interval past 32 bits of microseconds is slept as given, not cut
// down to no pause at all, and a stop signal still ends the pause at once.
TEST_F(RecorderScenario, LongPollingIntervalIsSleptUntilAStopSignal) {
  start_camera(rec_test::camera_options("mjpeg"));
  const std::string out = file("long_usec.mkv");
  auto rec = start_recorder({"-pts", "-usec", "4294967296", "--", out, "mjpeg"});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_loop(*rec, 20s)) << read_file(rec->err_path());
  cpu_share cpu({rec->pid()});
  cpu.start();
  std::this_thread::sleep_for(2s);
  const double share = cpu.share();
  rec->send(SIGINT);
  proc_result r = rec->wait(10000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(share, 0.05) << "of a core while the recorder sleeps";
  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(to_int(p.stream("video"), "nb_read_frames"), 1);
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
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

// Without video the audio position decides when -duration ends the recording.
TEST_F(RecorderScenario, DurationEndsAnAudioOnlyRecording) {
  start_camera(rec_test::camera_options("none"));
  const std::string out = file("audio.mkv");
  auto start = std::chrono::steady_clock::now();
  proc_result r = record({"-duration", "2", "--", out, "none", "g711"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // Start-up included; a recording that ignores the duration runs for ever.
  EXPECT_LT(seconds, 15.0);
  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.streams.size(), 1u);
  // Two seconds, within two 32 ms periods.
  EXPECT_NEAR(to_double(p.format, "duration"), 2.0, 0.07);
}

// A wide picture keeps its shape: square pixels, displayed as 16:9.
TEST_F(RecorderScenario, WidePictureKeepsItsShape) {
  start_camera(rec_test::camera_options("h264", {"--size", "1280x720"}));
  const struct {
    const char *file;
    const char *codec;
  } cases[] = {{"wide.mkv", "h264"}, {"wide.mp4", "h264"}, {"wide.avi", "mjpeg"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = file(c.file);
    proc_result r = record({"-duration", "0.2", "--", out, c.codec});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    rec_test::probe_result p = rec_test::probe(out, dir());
    ASSERT_TRUE(p.ok) << p.error;
    rec_test::fields v = p.stream("video");
    EXPECT_EQ(to_int(v, "width"), 1280);
    EXPECT_EQ(v["sample_aspect_ratio"], "1:1");
    EXPECT_EQ(v["display_aspect_ratio"], "16:9");
  }
}

// Exit status of a child that could not set up its small disk.
constexpr int NO_SMALL_DISK = 125;

// In a private mount namespace of the child, a 16 KiB file system on dir:
// full long before the trailer writes a second of H.264 (about 150 KB).
int mount_small_disk(const char *dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("opalcam-small", dir, "tmpfs", 0, "size=16k") != 0) {
    // Straight to the descriptor: the child ends with _exit, which flushes nothing.
    dprintf(STDERR_FILENO, "no private tmpfs: %s\n", strerror(errno));
    return NO_SMALL_DISK;
  }
  return 0;
}

// A file that cannot be finished is a failure: the trailer's (or the
// close's) reason from FFmpeg, and status 1. Matroska keeps a second of
// H.264 in memory until then, so the packets are written without an error.
TEST_F(RecorderScenario, TrailerThatCannotBeWrittenEndsWithStatus1) {
  start_camera(rec_test::camera_options("h264"));
  const std::string full = file("full.mkv");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  const std::string disk = file("disk");
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  const struct {
    const char *name;
    std::string out;
    bool small_disk;
  } cases[] = {{"/dev/full", full, false}, {"a full disk", disk + "/out.mkv", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_proc rec;
    if (c.small_disk)
      rec.in_child = [&disk] { return mount_small_disk(disk.c_str()); };
    ASSERT_TRUE(rec.start(recorder_argv({"-duration", "1", "--", c.out, "h264"}), {cam().env()},
                          file("trailer.out"), file("trailer.err")));
    proc_result r = rec.wait(40000);
    ASSERT_TRUE(r.exited) << r.err;
    if (c.small_disk && r.status == NO_SMALL_DISK)
      GTEST_SKIP() << "a private mount namespace is not permitted here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("recorder: Can't write trailer: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error while writing video frame"), std::string::npos) << r.err;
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

// Frames lost in the middle of a GOP: every picture of the file is one the
// camera encoded, since what follows the gap waits for the next key frame;
// and the recording goes on from there.
class RecorderAfterLostFrames : public rec_test::recording_test,
                                public ::testing::WithParamInterface<const char *> {};

TEST_P(RecorderAfterLostFrames, HoldsOnlyPicturesTheCameraEncoded) {
  const std::string codec = GetParam();
  // One key frame every 2 s, one GOP per loop.
  start_camera(rec_test::camera_options(codec, {"--gop", "60"}));
  camera_test::lib_session lib(cam());
  ASSERT_TRUE(lib.ok());
  const std::string clean = file("clean.es");
  ASSERT_TRUE(camera_test::capture_camera_stream(camera_test::MAIN, 60, clean));
  std::vector<std::string> loop =
      camera_test::picture_digests(clean, codec == "h264" ? "h264" : "m4v");
  ASSERT_EQ(loop.size(), 60u);

  const std::string out = file("gap.mkv");
  auto rec = start_recorder({"-pts", "-duration", "6", "--", out, codec});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_loop(*rec, 20s));
  // Half a second after a key frame: the gap takes P frames.
  ASSERT_GE(camera_test::wait_key_frame(camera_test::MAIN), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(cam().drop("main", 15), 0);
  proc_result r = rec->wait(30000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> got = camera_test::picture_digests(out);
  EXPECT_EQ(camera_test::foreign_pictures(got, loop), 0u) << "of " << got.size();
  // 6 s is 180 frames: the gap and the wait for a key frame are missing, the
  // frames after it are there.
  EXPECT_GT(got.size(), 100u);
  EXPECT_LT(got.size(), 165u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderAfterLostFrames, ::testing::Values("h264", "mpeg4"));

// A lock error on each stream while the recorder is caught up with the
// camera costs no picture and no sound: the video is an unbroken run of the
// camera's loop, and no packet is skipped. Frames that the camera lost still
// make the video start again at a key frame.
class RecorderAcrossALockError : public rec_test::recording_test,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(RecorderAcrossALockError, VideoIsAnUnbrokenRun) {
  const bool lost = GetParam();
  // One key frame every 2 s, one GOP per loop.
  start_camera(rec_test::camera_options("h264", {"--size", "320x240", "--gop", "60"}));
  camera_test::lib_session lib(cam());
  ASSERT_TRUE(lib.ok());
  const std::string clean = file("clean.h264");
  ASSERT_TRUE(camera_test::capture_camera_stream(camera_test::MAIN, 60, clean));
  std::vector<std::string> loop = camera_test::picture_digests(clean, "h264");
  ASSERT_EQ(loop.size(), 60u);

  const std::string out = file("resync.mkv");
  auto rec = start_recorder({"-v", "3", "-pts", "-duration", "5", "--", out, "h264", "g711"});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_loop(*rec, 20s));
  // Half a second after a key frame: what would be lost up to the next one
  // is most of a GOP.
  ASSERT_GE(camera_test::wait_key_frame(camera_test::MAIN), 0);
  std::this_thread::sleep_for(500ms);
  if (lost) {
    ASSERT_EQ(cam().drop("main", 15), 0);
  } else {
    ASSERT_TRUE(camera_test::lock_error_while_caught_up(
        cam(), [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        [&] { return read_file(rec->err_path()); }))
        << read_file(rec->err_path());
    ASSERT_EQ(cam().inject_lock_error("g711", 1, -103), 0);
  }
  proc_result r = rec->wait(30000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Non monotonic pts"), std::string::npos) << r.err;

  std::vector<std::string> got = camera_test::picture_digests(out);
  EXPECT_EQ(camera_test::run_across_fault(got, loop, lost), "");
  if (!lost) {
    // 5 s of video from the first key frame, every frame of it.
    EXPECT_GE(got.size(), 140u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, RecorderAcrossALockError, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "frames_lost" : "lock_error"; });

}  // namespace
