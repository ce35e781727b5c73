// The pump against a running camera-sim: real frames, real locks, real signals.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "camera_lib.h"
#include "frames_loop.h"
#include "frames_test_helpers.h"
#include "run_command.h"
#include "test_files.h"

// Tests set this per run. LockErrorResynchronises sets it to 3 and then expects per-call trace
// lines on stderr.
size_t opt_verbose = 0;

namespace {

// Lock book-keeping of this process, seen on the way to the real library.
struct lock_book {
  // A multiset, keyed by unlock command, so one codec's lock is matched only by that codec's
  // unlock and equal pairs are counted separately.
  std::multiset<std::pair<int, int>> held;  // (unlock command, serial)
  size_t max_held = 0;
} book;

}  // namespace

// Observes every frame-access call and forwards it to the camera library.
extern "C" int GetAVData(int command, int serial, AV_DATA *av) {
  using fn = int (*)(int, int, AV_DATA *);
  // RTLD_NEXT finds the GetAVData that comes after this executable's, which is the camera
  // library's. It is looked up once, on the first call.
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "GetAVData"));
  int result = real(command, serial, av);
  int row = av_cmd_row(command);
  if (result == 0 && row == AV_CMD_LOCK) {
    // Key the lock by its unlock command, which is what releases it.
    for (int codec = 1; codec < 8; codec++) {
      if (av_cmd_table[AV_CMD_LOCK * 8 + codec] == command) {
        book.held.insert({av_cmd_table[AV_CMD_UNLOCK * 8 + codec], serial});
        break;
      }
    }
    book.max_held = std::max(book.max_held, book.held.size());
  } else if (result == 0 && row == AV_CMD_UNLOCK) {
    // find followed by erase(it) removes a single entry even when equal pairs are held.
    auto it = book.held.find({command, serial});
    if (it != book.held.end())
      book.held.erase(it);
  }
  return result;
}

namespace {

using camera_test::camera_sim;
using camera_test::lib_session;

// A signal routed to the stop handler for the life of the object.
class stop_handler {
 public:
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  // The previous action is kept in old_ and restored by the destructor.
  explicit stop_handler(int sig) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig_, &sa, &old_);
  }
  ~stop_handler() { sigaction(sig_, &old_, nullptr); }
  stop_handler(const stop_handler &) = delete;
  stop_handler &operator=(const stop_handler &) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// Ends a pump that hangs: SIGALRM sets the stop flag, which the test then sees.
class watchdog {
 public:
  // SIGALRM reaches on_stop_signal, which sets stop_signal and ends the pump. The destructor
  // cancels the alarm before alarm_ restores the old handler.
  explicit watchdog(unsigned seconds) : alarm_(SIGALRM) { alarm(seconds); }
  ~watchdog() { alarm(0); }

 private:
  stop_handler alarm_;
};

struct frame_info {
  int serial;
  uint32_t flags;
  int frame_type;
  uint32_t width, height;
};

// What the pump hands on, with hooks into the run.
struct collector {
  std::vector<frame_info> frames;
  std::string bytes;
  bool bad_record = false;
  size_t held_during_send = 0;
  std::function<void(size_t)> at_frame;
};

int collect(int fd, AV_DATA *av, void *arg) {
  auto *c = static_cast<collector *>(arg);
  // pump passes fd 5. A record with another fd, null data or size 0 sets bad_record instead of
  // adding bytes.
  if (fd != 5 || !av->data || av->size == 0)
    c->bad_record = true;
  else
    c->bytes.append(reinterpret_cast<const char *>(av->data), av->size);
  c->frames.push_back({av->serial, av->flags, av->frame_type, av->width, av->height});
  // This is the count of locks held at the moment of hand-off. expect_released requires it to be
  // 1, meaning only the frame being sent.
  c->held_during_send = std::max(c->held_during_send, book.held.size());
  // at_frame gets the zero-based index of the frame just recorded.
  if (c->at_frame)
    c->at_frame(c->frames.size() - 1);
  return 0;
}

class PumpCamera : public ::testing::Test {
 protected:
  // book is reset so that locks counted in an earlier test or case do not carry over.
  void SetUp() override {
    stop_signal = 0;
    av_sem = -1;
    opt_verbose = 0;
    book = lock_book{};
  }
  // Runs the pump on the codec with a watchdog; the stop flag must not be the watchdog's.
  int pump(frame_codec codec, size_t count) {
    watchdog dog(25);
    // It asks for count frames to be written to fd 5, and the collector gets each one through
    // collect.
    int r = opal_frames_loop(codec, &av, count, 5, -1, collect, nullptr, &out);
    EXPECT_NE(stop_signal, SIGALRM) << "the pump hung";
    return r;
  }
  void expect_released(camera_sim &cam, const char *stream) {
    EXPECT_TRUE(book.held.empty());
    // At most two locks are held at once, for example the next frame being locked before the
    // previous one is released.
    EXPECT_LE(book.max_held, 2u);
    EXPECT_EQ(out.held_during_send, 1u);
    // The sim's own count of locks this process holds on the stream must also be 0.
    EXPECT_EQ(cam.locks_held(getpid(), stream), 0) << cam.status();
  }

  AV_DATA av{};
  collector out;
  temp_dir dir;
};

// Serials handed on, and the gaps between them.
std::vector<int> serials(const collector &c) {
  std::vector<int> s;
  for (const frame_info &f : c.frames)
    s.push_back(f.serial);
  return s;
}

// What the pump reports for the gaps in s: each gap less one.
int reported_between(const std::vector<int> &s) {
  int reported = 0;
  for (size_t i = 1; i < s.size(); i++)
    reported += std::max(0, s[i] - s[i - 1] - 2);
  return reported;
}

TEST_F(PumpCamera, StreamFramesFollowSerialsAndDecode) {
  camera_sim cam({"--fps", "50", "--gop", "25", "--cif-codec", "mpeg4"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());

  const struct {
    frame_codec codec;
    const char *stream;
    const char *ext;
    const char *decoder;
    uint32_t width, height;
  } cases[] = {
      {CODEC_H264, "main", "h264", "h264", 640, 480},
      {CODEC_MPEG4_CIF, "cif", "m4v", "mpeg4", 352, 288},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(codec_name(c.codec));
    // SetUp is called again so the globals and lock book start fresh for the second codec.
    SetUp();
    out = collector{};
    ASSERT_EQ(pump(c.codec, 60), 0);
    std::vector<int> s = serials(out);
    ASSERT_EQ(s.size(), 60u);
    for (size_t i = 1; i < s.size(); i++)
      ASSERT_EQ(s[i], s[0] + static_cast<int>(i)) << "gap after frame " << i - 1;
    EXPECT_FALSE(out.bad_record);
    // The first frame handed on is type 1 and has flag bit 0 set, which the first-serial wait
    // requires for streams.
    EXPECT_EQ(out.frames[0].frame_type, 1);
    EXPECT_TRUE(out.frames[0].flags & 1);
    EXPECT_EQ(out.frames[0].width, c.width);
    EXPECT_EQ(out.frames[0].height, c.height);
    expect_released(cam, c.stream);

    std::string path = dir.file(std::string("run.") + c.ext);
    write_file(path, out.bytes);
    std::string said;
    // ffmpeg decodes to the null muxer, and any error it prints makes said non-empty.
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i '" + path + "' -f null -", said), 0);
    EXPECT_EQ(said, "");
    EXPECT_EQ(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + path + "'",
                          said),
              0);
    // The CSV line is codec, width, height and frames read, so all 60 frames must decode.
    EXPECT_EQ(said, std::string(c.decoder) + "," + std::to_string(c.width) + "," +
                        std::to_string(c.height) + ",60\n");
  }
}

TEST_F(PumpCamera, EveryJpegDecodes) {
  camera_sim cam({"--fps", "50", "--size", "320x240"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());

  ASSERT_EQ(pump(CODEC_MJPEG, 25), 0);
  ASSERT_EQ(out.frames.size(), 25u);
  EXPECT_FALSE(out.bad_record);
  expect_released(cam, "mjpeg");
  std::string path = dir.file("run.mjpeg");
  write_file(path, out.bytes);
  std::string said;
  EXPECT_EQ(run_command("ffmpeg -nostdin -v error -f mjpeg -i '" + path + "' -f null -", said), 0);
  EXPECT_EQ(said, "");
  EXPECT_EQ(run_command("ffprobe -v error -f mjpeg -count_frames -show_entries "
                        "stream=width,height,nb_read_frames -of csv=p=0 '" + path + "'",
                        said),
            0);
  EXPECT_EQ(said, "320,240,25\n");
}

TEST_F(PumpCamera, JpegReportsLostFrames) {
  camera_sim cam({"--fps", "50", "--size", "320x240"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());

  // After the frame at index 5 is handed on, the sim drops 5 mjpeg frames.
  out.at_frame = [&](size_t i) {
    if (i == 5) {
      ASSERT_EQ(cam.drop("mjpeg", 5), 0);
    }
  };
  stderr_capture err;
  ASSERT_EQ(pump(CODEC_MJPEG, 15), 0);
  std::string text = err.text();
  std::vector<int> s = serials(out);
  ASSERT_EQ(s.size(), 15u);
  // Every gap is reported, the dropped five in one line (as the difference less one).
  // (A loaded machine may lose a frame more around the drop.)
  int reported = 0, largest = 0;
  // Each "N frames skipped" line on stderr is summed and compared with what the serial gaps imply.
  std::regex line("(\\d+) frames skipped\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    int n = std::stoi((*it)[1]);
    reported += n;
    largest = std::max(largest, n);
  }
  EXPECT_EQ(reported, reported_between(s)) << text;
  EXPECT_GE(largest, 4) << text;
  expect_released(cam, "mjpeg");
}

TEST_F(PumpCamera, LockErrorResynchronises) {
  camera_sim cam({"--fps", "50"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());

  out.at_frame = [&](size_t i) {
    if (i == 4) {
      // At index 4 the sim makes the next 2 locks on main fail. The trace must show a failed call
      // followed by a new get-new-serial.
      ASSERT_EQ(cam.inject_lock_error("main", 2, AVDATA_ERROR_OPERATION), 0);
    }
  };
  opt_verbose = 3;
  stderr_capture err;
  ASSERT_EQ(pump(CODEC_H264, 20), 0);
  std::string text = err.text();
  EXPECT_EQ(out.frames.size(), 20u);
  EXPECT_NE(text.find(" ... failed: error operation\nget new serial ... "), std::string::npos) << text;
  EXPECT_NE(text.find("  lock serial"), std::string::npos);
  expect_released(cam, "main");
}

TEST_F(PumpCamera, StopSignalEndsTheRunAfterItsPass) {
  camera_sim cam({"--fps", "50"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  // Count 0 means there is no frame limit, so only the stop signal ends the run.
  stop_handler term(SIGTERM);

  out.at_frame = [&](size_t i) {
    if (i == 10)
      kill(getpid(), SIGTERM);
  };
  ASSERT_EQ(pump(CODEC_H264_CIF, 0), 0);
  EXPECT_EQ(stop_signal, SIGTERM);
  // SIGTERM is raised inside the callback for index 10, and that pass finishes, so frames 0..10
  // are recorded.
  EXPECT_EQ(out.frames.size(), 11u);
  expect_released(cam, "cif");
}

TEST_F(PumpCamera, StopWhileTheCameraIsPaused) {
  camera_sim cam({"--fps", "50"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());

  // The camera stops publishing; the pump waits for a current serial until
  // the alarm's signal arrives.
  out.at_frame = [&](size_t i) {
    if (i == 3) {
      ASSERT_EQ(cam.pause(), 0);
      // The alarm is the test's own stop. The pump is called directly without pump()'s watchdog,
      // so SIGALRM here is expected.
      alarm(1);
    }
  };
  stop_handler alarm_stop(SIGALRM);
  stderr_capture err;
  int r = opal_frames_loop(CODEC_MJPEG, &av, 0, 5, -1, collect, nullptr, &out);
  std::string text = err.text();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(stop_signal, SIGALRM);
  EXPECT_LE(out.frames.size(), 5u);
  // A stop while waiting for a serial must not produce a "Can't" error line.
  EXPECT_EQ(text.find("Can't"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStop signal " + std::string(strsignal(SIGALRM)) + " received\n"),
            std::string::npos)
      << text;
  expect_released(cam, "mjpeg");
}

}  // namespace
