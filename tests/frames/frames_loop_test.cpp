// The pump's pass, limit, resynchronisation and stop logic against a scripted library.
#include "frames_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fake_camera.h"
#include "frames_test_helpers.h"

size_t opt_verbose = 0;

namespace {

struct sink {
  std::vector<int> serials;
  size_t fail_at = SIZE_MAX;  // the sender fails on this frame (0-based)
  int fail_errno = EIO;
  size_t stop_at = SIZE_MAX;  // raise the stop flag while handing on this frame
  std::set<size_t> left_out;  // the sender leaves these frames out
  bool record_ok = true;      // each frame arrived locked, alone, and described in full
};

int sink_send(int fd, AV_DATA *av, void *arg) {
  auto *s = static_cast<sink *>(arg);
  size_t i = s->serials.size();
  s->serials.push_back(av->serial);
  if (fd != 33 || fake_cam.held.size() != 1 || !fake_cam.held.count(av->serial) ||
      av->size != 1000u + static_cast<uint32_t>(av->serial))
    s->record_ok = false;
  if (i == s->stop_at)
    stop_signal = SIGINT;
  if (i == s->fail_at) {
    errno = s->fail_errno;
    return -1;
  }
  return s->left_out.count(i) ? FRAMES_LEFT_OUT : 0;
}

// Scripted request waiter: fails on call fail_at (0 is the first request).
struct waiter_script {
  int calls = 0;
  int fail_at = -1;
  int fresh_at = -1;     // this call asks for the newest frame
  int newest_then = -1;  // the camera's newest serial by then
  bool stop_first = false;  // the stop arrives before the failing read
  int fd_seen = -1;
} waiter_state;

int script_wait(int fd) {
  waiter_state.fd_seen = fd;
  if (waiter_state.calls++ == waiter_state.fail_at) {
    if (waiter_state.stop_first)
      stop_signal = SIGTERM;
    errno = EPIPE;
    return -1;
  }
  if (waiter_state.calls - 1 == waiter_state.fresh_at) {
    fake_cam.newest = waiter_state.newest_then;
    fake_cam.next_current = waiter_state.newest_then;
    return FRAMES_REQUEST_FRESH;
  }
  return 0;
}

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_camera_reset();
    waiter_state = waiter_script{};
    opt_verbose = 0;
  }
  // Every way out of the pump that is not fatal leaves nothing locked, and
  // the pump never holds more than two frames.
  void TearDown() override {
    EXPECT_LE(fake_cam.max_held, 2u);
    EXPECT_TRUE(fake_cam.held.empty());
    EXPECT_TRUE(out.record_ok);
  }
  int run(frame_codec codec, size_t count, bool with_waiter = false) {
    stderr_capture cap;
    int r = opal_frames_loop(codec, &av, count, 33, request_fd, sink_send,
                             with_waiter ? script_wait : nullptr, &out);
    err = cap.text();
    return r;
  }
  std::vector<int> locks() const { return fake_cam.serials_of(av_cmd_table[AV_CMD_LOCK * 8 + codec]); }

  frame_codec codec = CODEC_H264;
  AV_DATA av{};
  sink out;
  std::string err;
  int request_fd = 44;
};

using ints = std::vector<int>;

TEST_F(Pump, StreamCodecLocksSerialAfterSerial) {
  fake_cam.newest = 20;
  EXPECT_EQ(run(CODEC_H264, 6), 0);
  EXPECT_EQ(out.serials, (ints{20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(fake_cam.count_cmd(15), 0u);  // no current-serial query for a stream codec
  EXPECT_EQ(fake_cam.max_held, 2u);
  EXPECT_EQ(err, "");
}

TEST_F(Pump, LimitCountsFramesHandedOnNotRetries) {
  fake_cam.newest = 20;
  int not_ready = 0;
  fake_cam.on_lock = [&](int serial) -> int {
    // 21 and 23 are late: each answers "not ready" once.
    if ((serial == 21 && not_ready == 0) || (serial == 23 && not_ready == 1)) {
      not_ready++;
      return AVDATA_NOT_READY;
    }
    return 0;
  };
  EXPECT_EQ(run(CODEC_H264, 5), 0);
  EXPECT_EQ(out.serials, (ints{20, 21, 22, 23, 24}));
  EXPECT_EQ(locks(), (ints{20, 21, 21, 22, 23, 23, 24}));
}

// A frame that the sender leaves out (a stream waiting for its key frame)
// went nowhere: it does not use the limit up, and is no failure.
TEST_F(Pump, LimitCountsFramesThatWentOutNotThoseLeftOut) {
  fake_cam.newest = 20;
  out.left_out = {1, 2, 4};
  EXPECT_EQ(run(CODEC_H264, 3), 0);
  EXPECT_EQ(out.serials, (ints{20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(err, "");
}

TEST_F(Pump, NotReadyIsNeverTheResult) {
  fake_cam.newest = 7;
  int n = 0;
  fake_cam.on_lock = [&](int) { return ++n <= 3 ? AVDATA_NOT_READY : 0; };
  EXPECT_EQ(run(CODEC_MPEG4, 1), 0);
  EXPECT_EQ(out.serials, (ints{7}));
}

TEST_F(Pump, StopBeforeFirstPassLocksNothing) {
  stop_signal = SIGINT;
  EXPECT_EQ(run(CODEC_H264, 0), 0);
  EXPECT_TRUE(out.serials.empty());
  EXPECT_TRUE(locks().empty());
  EXPECT_EQ(fake_cam.serials_of(10), (ints{-1, -1}));  // the final unlocks only
}

TEST_F(Pump, StopWhileHandingOnEndsAfterThatPass) {
  fake_cam.newest = 0;
  out.stop_at = 2;
  EXPECT_EQ(run(CODEC_H264, 0), 0);
  EXPECT_EQ(out.serials, (ints{0, 1, 2}));
  // The frame handed on is released by the final unlocks.
  EXPECT_EQ(fake_cam.serials_of(10), (ints{0, 1, 2, 3}));
}

TEST_F(Pump, JpegFollowsTheCurrentSerialAndCountsLostFrames) {
  ints current{10, 11, 14, 12, 13};
  size_t i = 0;
  fake_cam.newest = 10;
  fake_cam.on_serial = [&](AV_DATA *av) {
    av->serial = current[i++];
    return 0;
  };
  EXPECT_EQ(run(CODEC_MJPEG, 5), 0);
  EXPECT_EQ(out.serials, current);
  // 12 was expected but the camera had moved on to 14: the difference less
  // one is reported; going back to 12 reports nothing.
  EXPECT_EQ(err, "1 frames skipped\n");
}

TEST_F(Pump, JpegStopDuringNotReadyRunIsANormalEnd) {
  fake_cam.newest = 3;
  fake_cam.on_serial = [](AV_DATA *) { return AVDATA_NOT_READY; };
  fake_cam.stop_after_calls = 40;
  opt_verbose = 2;
  EXPECT_EQ(run(CODEC_MJPEG, 0), 0);
  EXPECT_TRUE(out.serials.empty());
  EXPECT_EQ(err, "wait first serial ... 3\n  wait serial ... \n\nStop signal " +
                     std::string(strsignal(SIGINT)) + " received\n");
  EXPECT_EQ(fake_cam.serials_of(3), (ints{-1, 3}));
}

TEST_F(Pump, LockErrorResynchronisesToTheNewest) {
  fake_cam.newest = 20;
  bool failed = false;
  fake_cam.on_lock = [&](int serial) -> int {
    if (serial == 22 && !failed) {
      failed = true;
      fake_cam.newest = 40;
      return AVDATA_ERROR_OPERATION;
    }
    return 0;
  };
  opt_verbose = 3;
  EXPECT_EQ(run(CODEC_H264, 4), 0);
  EXPECT_EQ(out.serials, (ints{20, 21, 40, 41}));
  EXPECT_NE(err.find("  lock serial    22 ... failed: error operation\n"
                     "get new serial ...    40\n"),
            std::string::npos)
      << err;
}

// A lock error while the pump is caught up with the camera: the newest frame
// is the one handed on last, or an older one. The pump goes on with the
// serial after it, and hands nothing on twice.
TEST_F(Pump, ResynchronisationOntoTheFrameHandedOnGoesOnAfterIt) {
  for (int newest_then : {21, 15}) {
    SCOPED_TRACE(newest_then);
    SetUp();
    out = sink{};
    fake_cam.newest = 20;
    bool failed = false;
    fake_cam.on_lock = [&](int serial) -> int {
      if (serial == 22 && !failed) {
        failed = true;
        fake_cam.newest = newest_then;
        return AVDATA_NO_MEMORY;
      }
      return 0;
    };
    opt_verbose = 3;
    EXPECT_EQ(run(CODEC_H264, 4), 0);
    EXPECT_EQ(out.serials, (ints{20, 21, 22, 23}));
    EXPECT_EQ(locks(), (ints{20, 21, 22, 22, 23}));
    TearDown();
  }
}

// JPEG and G.711 follow the camera's current serial, 20, 21, 22, 23, and
// the lock of 21 fails. While 21 is still the newest frame the camera lost
// nothing: the pump locks 21 again rather than waiting for a newer serial,
// also when the lock keeps failing a few times. A camera that has moved on to
// 23 meanwhile is followed there.
struct current_lock_error_case {
  const char *name;
  int failures;    // locks of 21 that fail
  int newest_then; // the camera's newest frame when the pump resynchronises
  ints handed_on;
  ints locks;
};

void PrintTo(const current_lock_error_case &c, std::ostream *os) { *os << c.name; }

class PumpCurrentSerialLockError
    : public Pump,
      public ::testing::WithParamInterface<std::tuple<frame_codec, current_lock_error_case>> {};

TEST_P(PumpCurrentSerialLockError, LosesNoFrameTheCameraStillHas) {
  const auto &[c, lc] = GetParam();
  codec = c;
  fake_cam.newest = 20;
  int failures = lc.failures;
  fake_cam.on_lock = [&](int serial) -> int {
    if (serial != 21 || failures == 0)
      return 0;
    failures--;
    fake_cam.newest = lc.newest_then;
    // The current-serial query answers the newest frame the camera has.
    fake_cam.next_current = std::max(fake_cam.next_current, lc.newest_then);
    return AVDATA_NO_MEMORY;
  };
  EXPECT_EQ(run(c, 4), 0);
  EXPECT_EQ(out.serials, lc.handed_on);
  EXPECT_EQ(locks(), lc.locks);
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Resync, PumpCurrentSerialLockError,
    ::testing::Combine(::testing::Values(CODEC_G711, CODEC_MJPEG),
                       ::testing::Values(current_lock_error_case{"still_newest", 1, 21, {20, 21, 22, 23}, {20, 21, 21, 22, 23}},
                                         current_lock_error_case{"failing_three_times", 3, 21, {20, 21, 22, 23},
                                                                 {20, 21, 21, 21, 21, 22, 23}},
                                         current_lock_error_case{"camera_moved_on", 1, 23, {20, 23, 24, 25}, {20, 21, 23, 24, 25}})),
    [](const auto &info) {
      return std::string(codec_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

TEST_F(Pump, ResynchronisationThatFindsNoFrameEndsNormally) {
  fake_cam.newest = 5;
  fake_cam.on_lock = [](int serial) { return serial == 6 ? AVDATA_DATA_LOSS : 0; };
  int news = 0;
  fake_cam.on_new = [&](AV_DATA *av) {
    *av = AV_DATA{};
    av->serial = news++ == 0 ? 5 : -1;
    av->flags = 1;
    return 0;
  };
  opt_verbose = 2;
  EXPECT_EQ(run(CODEC_H264, 0), 0);
  EXPECT_EQ(out.serials, (ints{5}));
  EXPECT_NE(err.find("get new serial ... failed: av_data->serial < 0\n"), std::string::npos) << err;
}

TEST_F(Pump, FailedResynchronisationReturnsItsResult) {
  fake_cam.newest = 5;
  fake_cam.on_lock = [](int serial) { return serial == 6 ? AVDATA_DATA_LOSS : 0; };
  int news = 0;
  fake_cam.on_new = [&](AV_DATA *av) {
    *av = AV_DATA{};
    av->serial = 5;
    av->flags = 1;
    return news++ == 0 ? 0 : AVDATA_UNKNOWN_ERROR;
  };
  EXPECT_EQ(run(CODEC_MPEG4_CIF, 0), AVDATA_UNKNOWN_ERROR);
  EXPECT_EQ(out.serials, (ints{5}));
}

TEST_F(Pump, SenderFailureIsReportedAndReturned) {
  out.fail_at = 0;
  EXPECT_EQ(run(CODEC_H264, 0), -1);
  EXPECT_EQ(out.serials, (ints{100}));
  EXPECT_EQ(err, std::string("opal_frames_loop():108: Can't send frame: ") + strerror(EIO) + "\n");
}

TEST_F(Pump, SenderFailureAfterStopIsANormalEnd) {
  out.fail_at = 1;
  out.stop_at = 1;
  out.fail_errno = EPIPE;
  EXPECT_EQ(run(CODEC_G711, 0), 0);
  EXPECT_EQ(out.serials, (ints{100, 101}));
  EXPECT_EQ(err.find("Can't send frame"), std::string::npos) << err;
  EXPECT_NE(err.find("Stop signal"), std::string::npos) << err;
}

TEST_F(Pump, WaiterIsAskedBeforeTheFirstFrameAndAfterEach) {
  fake_cam.newest = 1;
  EXPECT_EQ(run(CODEC_H264, 3, true), 0);
  EXPECT_EQ(out.serials, (ints{1, 2, 3}));
  EXPECT_EQ(waiter_state.calls, 4);
  EXPECT_EQ(waiter_state.fd_seen, 44);
}

// A consumer that let the held frame go unused asks for a fresh one: the pump
// goes on from the newest serial, not from the one after what it holds.
TEST_F(Pump, FreshRequestGoesOnFromTheNewestSerial) {
  for (frame_codec c : {CODEC_H264, CODEC_MJPEG}) {
    SetUp();
    out = sink{};
    fake_cam.newest = 1;
    waiter_state.fresh_at = 2;
    waiter_state.newest_then = 40;
    EXPECT_EQ(run(c, 4, true), 0) << codec_name(c);
    EXPECT_EQ(out.serials, (ints{1, 2, 40, 41})) << codec_name(c);
    EXPECT_EQ(err, "") << codec_name(c);  // no frames counted as skipped
    TearDown();
  }
}

TEST_F(Pump, WaiterEndOfFileWithoutStopIsAFailure) {
  waiter_state.fail_at = 2;
  EXPECT_EQ(run(CODEC_H264, 0, true), -1);
  EXPECT_EQ(out.serials, (ints{100, 101}));
  EXPECT_EQ(err, std::string("wait frame request failed: ") + strerror(EPIPE) + "\n");
}

TEST_F(Pump, WaiterEndOfFileAfterStopIsANormalEnd) {
  waiter_state.fail_at = 2;
  waiter_state.stop_first = true;
  EXPECT_EQ(run(CODEC_MJPEG, 0, true), 0);
  EXPECT_EQ(out.serials, (ints{100, 101}));
  EXPECT_EQ(err, "\nStop signal " + std::string(strsignal(SIGTERM)) + " received\n");
}

TEST_F(Pump, FirstRequestFailureLocksNothing) {
  waiter_state.fail_at = 0;
  opt_verbose = 2;
  EXPECT_EQ(run(CODEC_H264, 0, true), -1);
  EXPECT_TRUE(fake_cam.calls.empty());
  EXPECT_EQ(err, std::string("wait first frame request ...\nwait first frame request failed: ") +
                     strerror(EPIPE) + "\n");

  SetUp();
  waiter_state.fail_at = 0;
  waiter_state.stop_first = true;
  EXPECT_EQ(run(CODEC_H264, 0, true), 0);
  EXPECT_TRUE(fake_cam.calls.empty());
}

TEST_F(Pump, NoSenderNoWaiterStillLocksAndReleases) {
  fake_cam.newest = 9;
  stderr_capture cap;
  EXPECT_EQ(opal_frames_loop(CODEC_MPEG4, &av, 3, -1, -1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(locks(), (ints{9, 10, 11}));
}

TEST_F(Pump, StopDuringFailingFirstSerialWaitIsANormalEnd) {
  fake_cam.on_new = [](AV_DATA *av) {
    av->serial = -1;
    return AVDATA_ERROR_OPERATION;
  };
  fake_cam.stop_after_calls = 3;
  EXPECT_EQ(run(CODEC_H264, 0), 0);
  EXPECT_TRUE(locks().empty());
  EXPECT_EQ(err.find("Can't get first"), std::string::npos) << err;
}

TEST_F(Pump, CurrentSerialFailureIsFatal) {
  fake_cam.on_serial = [](AV_DATA *) { return AVDATA_ERROR_OPERATION; };
  EXPECT_EXIT(opal_frames_loop(CODEC_MJPEG, &av, 0, 33, -1, sink_send, nullptr, &out),
              ::testing::ExitedWithCode(1),
              "opal_frames_loop\\(\\):60: Can't get MJPEG serial: error operation");
}

TEST_F(Pump, VerboseLinesPerPass) {
  fake_cam.newest = 10;
  opt_verbose = 1;
  EXPECT_EQ(run(CODEC_MJPEG, 2), 0);
  EXPECT_EQ(err, "");

  SetUp();
  out = sink{};
  fake_cam.newest = 10;
  opt_verbose = 5;
  EXPECT_EQ(run(CODEC_MJPEG, 2), 0);
  EXPECT_EQ(err,
            "wait first serial ... 10\n"
            "  wait serial ... ok,    10\n"
            "  lock serial    10 ... ok, fps:   2.500\n"
            "AV_DATA: ser:    10, size:   1010,  640x480, quality: 1000000, flags: 0x1, type: P, "
            "ts: 400, fps:  2.500\n"
            "  wait serial ... ok,    11\n"
            "  lock serial    11 ... ok, fps:  25.000\n"
            "AV_DATA: ser:    11, size:   1011,  640x480, quality: 1000000, flags: 0x1, type: P, "
            "ts: 440, fps: 25.000\n"
            "unlock serial    10 ... ok\n");
}

// A camera that goes away: the library answers "no camera" and lets go of
// the frames the pump held; after outage_polls newest-frame answers of "no
// camera" it shows the new camera's frames from new_serial on, a key frame
// only at key_serial.
struct outage {
  bool gone = false;
  int polls = 0;
  int outage_polls = 2;
  int new_serial = 3;
  int key_serial = 5;
  int after = AVDATA_OK;  // what the library answers once the camera is back

  void go() {
    gone = true;
    fake_cam.held.clear();
  }
  // The newest-frame command: first_serial until the camera has gone.
  int newest(AV_DATA *av, int first_serial) {
    *av = AV_DATA{};
    av->flags = 1;
    av->serial = first_serial;
    if (!gone)
      return 0;
    if (++polls <= outage_polls)
      return AVDATA_NO_CAMERA;
    av->serial = polls == outage_polls + 1 ? new_serial : key_serial;
    av->flags = av->serial == key_serial ? 1 : 0;
    return after;
  }
};

TEST_F(Pump, CameraGoneIsWaitedForAndTheNewOneFollowedFromAKeyFrame) {
  outage o;
  fake_cam.on_new = [&](AV_DATA *av) { return o.newest(av, 20); };
  fake_cam.on_lock = [&](int serial) -> int {
    if (serial != 22 || o.gone)
      return 0;
    o.go();
    return AVDATA_NO_CAMERA;
  };
  EXPECT_EQ(run(CODEC_H264, 4), 0);
  EXPECT_EQ(out.serials, (ints{20, 21, 5, 6}));
  EXPECT_EQ(o.polls, 4);
  // 21 went with the old camera: never unlocked in the new one.
  EXPECT_EQ(fake_cam.serials_of(10), (ints{20, 5, 6, 7}));
  EXPECT_EQ(err, "Camera gone: waiting for it\nCamera back: going on from H264 frame 5\n");
}

TEST_F(Pump, JpegCameraGoneGoesOnWithTheNewSerials) {
  outage o;
  o.outage_polls = 1;
  fake_cam.on_new = [&](AV_DATA *av) { return o.newest(av, 10); };
  int current = 10;
  fake_cam.on_serial = [&](AV_DATA *av) -> int {
    *av = AV_DATA{};
    if (current == 12 && !o.gone) {
      o.go();
      current = 3;  // the new camera counts from its own start
      return AVDATA_NO_CAMERA;
    }
    av->serial = current++;
    return 0;
  };
  EXPECT_EQ(run(CODEC_MJPEG, 4), 0);
  EXPECT_EQ(out.serials, (ints{10, 11, 3, 4}));
  EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
  EXPECT_NE(err.find("Camera back: going on from MJPEG frame 3\n"), std::string::npos) << err;
}

TEST_F(Pump, CameraThatCannotBeFollowedEndsThePump) {
  outage o;
  o.after = AVDATA_ERROR_OPERATION;
  fake_cam.on_new = [&](AV_DATA *av) { return o.newest(av, 20); };
  fake_cam.on_lock = [&](int serial) -> int {
    if (serial == 22)
      o.go();
    return o.gone ? AVDATA_NO_CAMERA : 0;
  };
  EXPECT_EQ(run(CODEC_H264, 0), AVDATA_ERROR_OPERATION);
  EXPECT_EQ(out.serials, (ints{20, 21}));
  EXPECT_EQ(err, "Camera gone: waiting for it\nCamera lost: error operation\n");
}

TEST_F(Pump, NoCameraAtTheFirstRequestIsWaitedFor) {
  outage o;
  o.go();
  fake_cam.on_new = [&](AV_DATA *av) { return o.newest(av, -1); };
  EXPECT_EQ(run(CODEC_H264, 2, true), 0);
  EXPECT_EQ(out.serials, (ints{5, 6}));
  EXPECT_EQ(err, "Camera gone: waiting for it\nCamera back: going on from H264 frame 5\n");
}

// The consumer's request pipe; the test holds the write end.
struct request_pipe {
  int fds[2] = {-1, -1};
  request_pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~request_pipe() {
    close_writer();
    close(fds[0]);
  }
  request_pipe(const request_pipe &) = delete;
  request_pipe &operator=(const request_pipe &) = delete;
  void close_writer() {
    if (fds[1] >= 0)
      close(fds[1]);
    fds[1] = -1;
  }
};

// Where the pump meets the camera gone: locking a stream frame, asking for
// the current JPEG serial, or looking for the first frame after the first
// request.
enum class gone_at { lock, jpeg_serial, first_frame };

// The camera goes away at that point (for good unless the outage is short)
// and each newest-frame poll during the outage calls on_poll.
class PumpCameraGone : public Pump {
 protected:
  outage o;
  std::function<void(int poll)> on_poll = [](int) {};

  int run_gone(gone_at where, size_t count) {
    int first = where == gone_at::lock ? 20 : where == gone_at::jpeg_serial ? 10 : -1;
    fake_cam.on_new = [this, first](AV_DATA *a) {
      int r = o.newest(a, first);
      if (o.gone)
        on_poll(o.polls);
      return r;
    };
    if (where == gone_at::lock)
      fake_cam.on_lock = [this](int serial) -> int {
        if (serial != 22 || o.gone)
          return 0;
        o.go();
        return AVDATA_NO_CAMERA;
      };
    if (where == gone_at::jpeg_serial)
      fake_cam.on_serial = [this, current = 10](AV_DATA *a) mutable -> int {
        *a = AV_DATA{};
        if (current == 12 && !o.gone) {
          o.go();
          current = 3;
          return AVDATA_NO_CAMERA;
        }
        a->serial = current++;
        return 0;
      };
    if (where == gone_at::first_frame)
      o.go();
    return run(where == gone_at::jpeg_serial ? CODEC_MJPEG : CODEC_H264, count,
               where == gone_at::first_frame);
  }
};

struct consumer_gone_case {
  const char *name;
  gone_at where;
  bool stop_too;  // a stop comes with the consumer's end
  int result;
  const char *err;
};

void PrintTo(const consumer_gone_case &c, std::ostream *os) { *os << c.name; }

class PumpConsumerGone : public PumpCameraGone, public ::testing::WithParamInterface<consumer_gone_case> {};

// The consumer goes away while the pump waits for the camera: the pump ends
// at once as when its request wait reads end of file, or as a stop when a
// stop came too. The outage is long but not endless, so a pump that misses
// the consumer's end follows the new camera instead of hanging the test.
TEST_P(PumpConsumerGone, WhileTheCameraIsAwayEndsThePump) {
  const consumer_gone_case &c = GetParam();
  request_pipe requests;
  request_fd = requests.fds[0];
  o.outage_polls = 300;
  on_poll = [&](int poll) {
    if (poll != 3)
      return;
    if (c.stop_too)
      stop_signal = SIGTERM;
    requests.close_writer();
  };
  EXPECT_EQ(run_gone(c.where, 4), c.result);
  EXPECT_EQ(o.polls, 3);
  EXPECT_EQ(err, c.err);
}

const char gone_err[] = "Camera gone: waiting for it\nwait frame request failed: Broken pipe\n";

INSTANTIATE_TEST_SUITE_P(
    Waits, PumpConsumerGone,
    ::testing::Values(consumer_gone_case{"lock", gone_at::lock, false, -1, gone_err},
                      consumer_gone_case{"jpeg_serial", gone_at::jpeg_serial, false, -1, gone_err},
                      consumer_gone_case{"first_frame", gone_at::first_frame, false, -1, gone_err},
                      consumer_gone_case{"with_a_stop", gone_at::lock, true, 0, "Camera gone: waiting for it\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A request nobody asked for in the pipe leaves it readable: the pump still
// pauses between camera polls, reads nothing, and follows the camera back.
TEST_F(PumpCameraGone, UnaskedRequestDoesNotShortenTheCameraPolls) {
  request_pipe requests;
  request_fd = requests.fds[0];
  ASSERT_EQ(write(requests.fds[1], "1", 1), 1);
  o.outage_polls = 5;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_gone(gone_at::lock, 4), 0);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.serials, (ints{20, 21, 5, 6}));
  EXPECT_GE(took, std::chrono::milliseconds(5 * 10)) << "a pause after each of the 5 polls without a camera";
  char byte;
  EXPECT_EQ(read(requests.fds[0], &byte, 1), 1);
}

// The camera is there but gives no frame (a stalled sensor, an encoder being
// set up anew) where the pump waits for one, and the consumer goes away: the
// pump ends as when its request wait reads end of file. A pump that misses
// the consumer's end is stopped after many calls, and then fails the test.
struct silent_camera_case {
  const char *name;
  frame_codec codec;
  std::function<void()> script;
  ints handed_on;
};

void PrintTo(const silent_camera_case &c, std::ostream *os) { *os << c.name; }

class PumpSilentCamera : public Pump, public ::testing::WithParamInterface<silent_camera_case> {};

TEST_P(PumpSilentCamera, ConsumerGoneEndsThePump) {
  const silent_camera_case &c = GetParam();
  request_pipe requests;
  request_fd = requests.fds[0];
  requests.close_writer();
  fake_cam.newest = 20;
  c.script();
  fake_cam.stop_after_calls = 1000;
  EXPECT_EQ(run(c.codec, 0, true), -1);
  EXPECT_EQ(out.serials, c.handed_on);
  EXPECT_EQ(err, std::string("wait frame request failed: ") + strerror(EPIPE) + "\n");
  EXPECT_EQ(stop_signal, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PumpSilentCamera,
    ::testing::Values(
        silent_camera_case{"next_frame_not_ready", CODEC_H264,
                           [] { fake_cam.on_lock = [](int serial) { return serial > 20 ? AVDATA_NOT_READY : 0; }; },
                           {20}},
        silent_camera_case{"every_lock_failing", CODEC_H264,
                           [] { fake_cam.on_lock = [](int serial) { return serial > 20 ? AVDATA_ERROR_OPERATION : 0; }; },
                           {20}},
        silent_camera_case{"jpeg_serial_not_ready", CODEC_MJPEG,
                           [] {
                             // Paced, as the library paces its answers.
                             fake_cam.on_serial = [n = 0](AV_DATA *av) mutable {
                               *av = AV_DATA{};
                               av->serial = 20;
                               if (n++ == 0)
                                 return 0;
                               usleep(1000);
                               return static_cast<int>(AVDATA_NOT_READY);
                             };
                           },
                           {20}},
        silent_camera_case{"first_frame_without_key_frame", CODEC_H264, [] { fake_cam.newest_flags = 0; }, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pump, FailedUnlockOfThePreviousFrameIsOnlyLogged) {
  fake_cam.newest = 10;
  opt_verbose = 4;
  // Someone released 10 behind the pump's back.
  out.stop_at = SIZE_MAX;
  int sent = 0;
  fake_cam.on_lock = [&](int serial) {
    if (serial == 11 && sent++ == 0)
      fake_cam.held.erase(10);
    return 0;
  };
  EXPECT_EQ(run(CODEC_H264, 3), 0);
  EXPECT_EQ(out.serials, (ints{10, 11, 12}));
  EXPECT_NE(err.find("unlock serial    10 ... failed: invalid parameter\n"), std::string::npos) << err;
}

}  // namespace
