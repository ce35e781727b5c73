// Recordings whose camera goes away, goes silent or fails every lock of a stream.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camera_lib.h"
#include "cpu_time.h"
#include "recording.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using rec_test::to_double;
using rec_test::to_int;

// Waits for a text in the recorder's messages.
bool wait_for_text(const child_proc &rec, const std::string &text, std::chrono::milliseconds limit) {
  auto deadline = clock_type::now() + limit;
  while (clock_type::now() < deadline) {
    if (read_file(rec.err_path()).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The serials of the video frames the recorder locked, from its "-v 5" dump.
std::vector<long> video_serials(const std::string &err) {
  std::vector<long> out;
  std::regex video("AV_DATA: ser: +(\\d+), size: +\\d+, +[1-9]\\d*x");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), video); it != std::sregex_iterator(); ++it)
    out.push_back(std::stol((*it)[1]));
  return out;
}

enum fault_kind { STOPPED, KILLED, KILLED_RESTARTED, PAUSED };

struct gone_case {
  const char *name;
  fault_kind fault;
  const char *file;
  const char *video;
  const char *audio;
  const char *cause;
};

void PrintTo(const gone_case &c, std::ostream *os) { *os << c.name; }

class RecorderCameraGone : public rec_test::recording_test,
                           public ::testing::WithParamInterface<gone_case> {};

// The recording ends with its trailer, the cause and status 1, and the file
// plays up to the last frame the recorder took.
TEST_P(RecorderCameraGone, EndsTheRecordingWithItsTrailer) {
  const gone_case &c = GetParam();
  start_camera(rec_test::camera_options(c.video));
  const std::string out = file(c.file);
  auto rec = start_recorder({"-v", "5", "-pts", "--", out, c.video, c.audio});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_text(*rec, "pts: ", 20s)) << read_file(rec->err_path());
  std::this_thread::sleep_for(3s);

  const auto fault = clock_type::now();
  std::unique_ptr<camera_test::camera_sim> restarted;
  switch (c.fault) {
    case STOPPED:
      cam().stop(SIGTERM);
      break;
    case KILLED:
      cam().stop(SIGKILL);
      break;
    case KILLED_RESTARTED:
      cam().stop(SIGKILL, false);
      restarted = std::make_unique<camera_test::camera_sim>(rec_test::camera_options(c.video), false,
                                                            cam().instance());
      break;
    case PAUSED:
      ASSERT_EQ(cam().pause(), 0);
      break;
  }
  const double silent = c.fault == PAUSED ? 10 : 0;
  proc_result r = rec->wait(static_cast<int>((silent + 15) * 1000));
  const double took = seconds_since(fault);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  // The camera's last frame may have come up to a frame period before the pause.
  EXPECT_GE(took, silent - (silent > 0 ? rec_test::FRAME_30 : 0));
  EXPECT_LT(took, silent + 15);
  EXPECT_NE(r.err.find(std::string("recorder: Camera lost: ") + c.cause + "; recording ended\n"),
            std::string::npos)
      << r.err;

  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(to_double(p.format, "duration"), 2.0);
  std::vector<long> serials = video_serials(r.err);
  ASSERT_FALSE(serials.empty()) << r.err;
  auto [first, last] = std::minmax_element(serials.begin(), serials.end());
  EXPECT_EQ(to_int(p.stream("video"), "nb_read_frames"), *last - *first + 1);
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecorderCameraGone,
    ::testing::Values(gone_case{"stopped", STOPPED, "gone.mkv", "h264", "g711", "no camera"},
                      // MP4 plays only with its trailer.
                      gone_case{"killed", KILLED, "gone.mp4", "h264", "none", "no camera"},
                      gone_case{"killed_restarted", KILLED_RESTARTED, "gone.mkv", "mjpeg", "g711", "no camera"},
                      gone_case{"paused", PAUSED, "gone.avi", "mjpeg", "g711", "no new frame for 10 s"}),
    [](const auto &info) { return std::string(info.param.name); });

class RecorderCamera : public rec_test::recording_test {};

// Every lock of the video stream fails for 3 s: no busy loop, and the audio
// stream keeps every frame. A polling interval of 5 ms keeps the recorder's
// own polling cheap, so that the share shows what the failing locks cost.
TEST_F(RecorderCamera, FailingLocksOfOneStreamCostNoBusyLoop) {
  start_camera(rec_test::camera_options("h264"));
  const std::string out = file("locks.mkv");
  auto rec = start_recorder({"-pts", "-usec", "5000", "-duration", "7", "--", out, "h264", "g711"});
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_text(*rec, "pts: ", 20s)) << read_file(rec->err_path());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(cam().inject_lock_error("main", 1000000000, -104), 0);
  cpu_share cpu({rec->pid()});
  cpu.start();
  std::this_thread::sleep_for(3s);
  const double share = cpu.share();
  ASSERT_EQ(cam().inject_lock_error("main", 0, 0), 0);
  proc_result r = rec->wait(30000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(share, 0.05) << "of a core while every video lock failed";

  // 8000 Hz in 256-sample frames: one every 32 ms, none missing.
  std::vector<double> audio = rec_test::packet_times(out, 1, dir());
  ASSERT_GT(audio.size(), 150u);
  for (size_t i = 1; i < audio.size(); i++)
    ASSERT_LT(audio[i] - audio[i - 1], 0.048) << "audio gap before packet " << i;
  std::vector<double> video = rec_test::packet_times(out, 0, dir());
  std::sort(video.begin(), video.end());
  double widest = 0;
  size_t after = 0;
  for (size_t i = 1; i < video.size(); i++) {
    if (video[i] - video[i - 1] > widest) {
      widest = video[i] - video[i - 1];
      after = video.size() - i;
    }
  }
  EXPECT_GE(widest, 2.5) << "the locks failed for 3 s";
  EXPECT_GE(after, 30u) << "video goes on after the failures";
}

class RecorderHeadersStep : public rec_test::recording_test, public ::testing::WithParamInterface<int> {};

// The start-up step that reads the camera's stream headers from its first key
// frame gives up after its 10 s, with its message and no file, when the
// camera answers every lock with "not ready" (silent) or "no camera".
TEST_P(RecorderHeadersStep, KeepsItsDeadline) {
  start_camera(rec_test::camera_options("h264"));
  ASSERT_EQ(cam().inject_lock_error("main", 1000000000, GetParam()), 0);
  const std::string out = file("headers.mkv");
  const auto started = clock_type::now();
  proc_result r = record({"--", out, "h264"});
  const double took = seconds_since(started);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recorder: opal_set_camera_headers(): no h264 stream headers in the camera's key frames\n"),
            std::string::npos)
      << r.err;
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 25.0);
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "no file";
}

INSTANTIATE_TEST_SUITE_P(Answers, RecorderHeadersStep, ::testing::Values(-1, -300),
                         [](const auto &info) { return info.param == -1 ? "not_ready" : "no_camera"; });

struct sem_case {
  const char *file;
  std::vector<std::string> codecs;
};

void PrintTo(const sem_case &c, std::ostream *os) { *os << c.file; }

class RecorderSemaphoreHeld : public rec_test::recording_test,
                              public ::testing::WithParamInterface<sem_case> {};

// Another reader holds the camera's frame semaphore past the lock's timeout
// (a viewer's pipeline stopped with Ctrl-Z): the recording ends with its
// trailer, the cause and status 1, and leaves no frame locked.
TEST_P(RecorderSemaphoreHeld, EndsTheRecordingWithItsTrailer) {
  const sem_case &c = GetParam();
  start_camera(rec_test::camera_options(c.codecs[0]));
  camera_test::lib_session lib(cam());
  ASSERT_TRUE(lib.ok());
  const std::string out = file(std::string("held.") + c.file);
  std::vector<std::string> args{"-pts", "--", out};
  args.insert(args.end(), c.codecs.begin(), c.codecs.end());
  auto rec = start_recorder(args);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_text(*rec, "vpts: ", 20s));
  std::this_thread::sleep_for(1s);
  pid_t pid = rec->pid();
  proc_result r;
  {
    camera_test::sem_hold hold;
    ASSERT_TRUE(hold.ok());
    r = rec->wait(20000);
  }
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("recorder: avsem_lock failed: Resource temporarily unavailable\n"
                       "recorder: Frame access failed: frame semaphore failed; recording ended\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(cam().locks().count(pid), 0u);

  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(to_int(p.stream("video"), "nb_read_frames"), 30) << out;
  if (c.codecs.size() > 1) {
    EXPECT_GT(to_int(p.stream("audio"), "nb_read_frames"), 0) << out;
  }
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RecorderSemaphoreHeld,
    ::testing::Values(sem_case{"mp4", {"h264"}}, sem_case{"mkv", {"h264", "g711"}},
                      sem_case{"avi", {"mjpeg", "g711"}}),
    [](const ::testing::TestParamInfo<sem_case> &info) { return std::string(info.param.file); });

// Another reader holds the camera's frame semaphore when a stop comes, while
// the recorder sleeps between passes or while it waits on the semaphore in a
// pass: the file is finished within one lock timeout (5 s) of the stop, and
// no frame access waits on the semaphore after the first has failed.
struct sem_stop_case {
  const char *name;
  const char *file;
  std::vector<std::string> args;  // before "--"
  std::vector<std::string> codecs;
  int status;  // a pass whose frame access failed ends as a failure
};

void PrintTo(const sem_stop_case &c, std::ostream *os) { *os << c.name; }

// Whether pid is, or within 5 s comes to be, blocked on the camera's frame
// semaphore.
bool waits_on_semaphore(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    if (atol(read_file("/proc/" + std::to_string(pid) + "/syscall").c_str()) == SYS_semtimedop)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RecorderStopWhileSemaphoreHeld : public rec_test::recording_test,
                                       public ::testing::WithParamInterface<sem_stop_case> {};

TEST_P(RecorderStopWhileSemaphoreHeld, FinishesTheFileWithinALockTimeout) {
  const sem_stop_case &c = GetParam();
  start_camera(rec_test::camera_options("h264"));
  camera_test::lib_session lib(cam());
  ASSERT_TRUE(lib.ok());
  const std::string out = file(std::string("stop.") + c.file);
  std::vector<std::string> args{"-pts"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("--");
  args.push_back(out);
  args.insert(args.end(), c.codecs.begin(), c.codecs.end());
  auto rec = start_recorder(args);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(wait_for_text(*rec, "vpts: ", 20s));
  proc_result r;
  double took = 0;
  {
    camera_test::sem_hold hold;
    ASSERT_TRUE(hold.ok());
    std::this_thread::sleep_for(500ms);
    // A stop meant for a frame access (a failing pass) waits until one has begun.
    if (c.status != 0) {
      ASSERT_TRUE(waits_on_semaphore(rec->pid())) << "the recorder is not in a frame access";
    }
    rec->send(SIGINT);
    const auto stopped = clock_type::now();
    r = rec->wait(15000);
    took = seconds_since(stopped);
  }
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_LT(took, 7.0) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  const std::string failure = "recorder: avsem_lock failed: Resource temporarily unavailable\n";
  EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(failure), r.err.rfind(failure)) << r.err;

  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_GE(to_int(p.stream("video"), "nb_read_frames"), 1) << out;
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RecorderStopWhileSemaphoreHeld,
    ::testing::Values(sem_stop_case{"between_passes_mp4", "mp4", {"-usec", "10000000"}, {"h264"}, 0},
                      sem_stop_case{"between_passes_mkv", "mkv", {"-usec", "10000000"}, {"h264", "g711"}, 0},
                      sem_stop_case{"during_a_frame_access", "mkv", {}, {"h264", "g711"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
