/*
 * These are unit tests for the frame-access wrapper, run against the scripted camera in
 * fake_camera.cpp, whose GetAVData and avsem_* answer in place of the camera library. Each test
 * starts from fake_camera_reset, which also sets stop_signal to 0, av_sem to -1, av_sem_fatal to 1
 * and av_sem_failed to 0. The tests cover result texts and the command numbers each codec sends.
 * They check how the semaphore is opened, taken and released around each call, and the three
 * outcomes of a failing semaphore (exit, an error answer, or "no camera"). They also cover the
 * first-serial and current-serial wait loops and how stop ends them, and the exact line
 * print_av_data writes to stderr.
 */
#include "av_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>

#include "fake_camera.h"
#include "frames_test_helpers.h"

namespace {

// Resetting in SetUp keeps the recorded calls, counters and wrapper globals of one test from
// leaking into the next.
class AvAccess : public ::testing::Test {
 protected:
  void SetUp() override { fake_camera_reset(); }
};

// Codes with no text, such as -101 and 1, come back as their decimal number. INT32_MIN checks that
// the most negative value is printed in full.
TEST_F(AvAccess, ResultTexts) {
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "ok"},
      {-1, "request data not ready"},
      {-2, "new jpeg"},
      {-100, "invalid parameter"},
      {-101, "-101"},
      {-102, "request data loss"},
      {-103, "not enough memory for locking frame"},
      {-104, "error operation"},
      {-200, "invalid command"},
      {-300, "no camera"},
      {-400, "unknown error"},
      {1, "1"},
      {INT32_MIN, "-2147483648"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(av_result_text(c.code), c.text) << c.code;
}

// Rows are indexed by codec value 0..7. A 0 means the codec has no command, and 0 is what reaches
// the library. Only the lock passes its own serial (42). The other calls record -1: the two gets
// pass no serial, and the unlock was given -1.
TEST_F(AvAccess, OperationsPassTheCodecsCommandNumbers) {
  // Per codec: get newest, get current serial, unlock, lock.
  const int expected[8][4] = {
      {0, 0, 0, 0},     {13, 23, 5, 4},   {0, 0, 0, 0},     {11, 14, 3, 1},
      {12, 15, 10, 8},  {21, 22, 20, 18}, {12, 15, 10, 8},  {21, 22, 20, 18},
  };
  // The reset for each codec leaves exactly this codec's four calls in calls.
  for (frame_codec codec = 0; codec < 8; codec++) {
    fake_camera_reset();
    AV_DATA av{};
    av_get_new_serial(codec, &av);
    av_get_serial(codec, &av);
    av_unlock_serial(codec, -1, &av);
    av_lock_serial(codec, 42, &av);
    ASSERT_EQ(fake_cam.calls.size(), 4u);
    EXPECT_EQ(fake_cam.calls[0].command, expected[codec][0]) << codec_name(codec);
    EXPECT_EQ(fake_cam.calls[0].serial, -1);
    EXPECT_EQ(fake_cam.calls[1].command, expected[codec][1]) << codec_name(codec);
    EXPECT_EQ(fake_cam.calls[1].serial, -1);
    EXPECT_EQ(fake_cam.calls[2].command, expected[codec][2]) << codec_name(codec);
    EXPECT_EQ(fake_cam.calls[2].serial, -1);
    EXPECT_EQ(fake_cam.calls[3].command, expected[codec][3]) << codec_name(codec);
    EXPECT_EQ(fake_cam.calls[3].serial, 42);
  }
}

TEST_F(AvAccess, NoneAndAacPassCommandZeroAndReturnTheLibrarysAnswer) {
  AV_DATA av{};
  // Both codecs send command 0. The fake answers that with AVDATA_INVALID_COMMAND, and the wrapper
  // hands the answer back without filtering it.
  EXPECT_EQ(av_lock_serial(CODEC_AAC, 3, &av), AVDATA_INVALID_COMMAND);
  EXPECT_EQ(av_get_new_serial(CODEC_NONE, &av), AVDATA_INVALID_COMMAND);
  EXPECT_EQ(fake_cam.count_cmd(0), 2u);
}

TEST_F(AvAccess, SemaphoreOpenedOnceAndHeldAroundEveryCall) {
  AV_DATA av{};
  // av_sem is -1 until the first call opens the semaphore. The fake's avsem_init returns 7, and
  // five calls open it just once.
  EXPECT_EQ(av_sem, -1);
  for (int i = 0; i < 5; i++)
    av_get_new_serial(CODEC_MJPEG, &av);
  EXPECT_EQ(av_sem, 7);
  EXPECT_EQ(fake_cam.sem_inits, 1);
  EXPECT_EQ(fake_cam.sem_locks, 5);
  EXPECT_EQ(fake_cam.sem_unlocks, 5);
  // call_outside_sem would be set by a library call made while the semaphore was not taken.
  // sem_taken being false at the end means each lock was released.
  EXPECT_FALSE(fake_cam.call_outside_sem);
  EXPECT_FALSE(fake_cam.sem_taken);
}

TEST_F(AvAccess, LibraryResultsPassUnchanged) {
  AV_DATA av{};
  for (int code : {0, -1, -2, -102, -104, -101, 5}) {
    // on_lock replaces the fake's lock answer. Each code is returned unchanged, including the
    // positive 5.
    fake_cam.on_lock = [code](int) { return code; };
    EXPECT_EQ(av_lock_serial(CODEC_H264, 1, &av), code);
  }
}

// av_sem_fatal is 1 after reset, so each failure exits with code 1 after printing the failing call
// and strerror's text. EXPECT_EXIT runs each block in a child process, so the failure set inside
// does not carry into the next block.
TEST_F(AvAccess, SemaphoreFailuresAreFatal) {
  AV_DATA av{};
  EXPECT_EXIT(
      {
        fake_cam.fail_sem_init_errno = EACCES;
        av_get_new_serial(CODEC_MJPEG, &av);
      },
      ::testing::ExitedWithCode(1), std::string("avsem_init failed: ") + strerror(EACCES));
  EXPECT_EXIT(
      {
        fake_cam.fail_sem_lock_errno = EAGAIN;
        av_lock_serial(CODEC_MJPEG, 1, &av);
      },
      ::testing::ExitedWithCode(1), std::string("avsem_lock failed: ") + strerror(EAGAIN));
  EXPECT_EXIT(
      {
        fake_cam.fail_sem_unlock_errno = EPERM;
        av_lock_serial(CODEC_MJPEG, 1, &av);
      },
      ::testing::ExitedWithCode(1), std::string("avsem_unlock failed: ") + strerror(EPERM));
}

// A program with a file to finish takes a failing semaphore as an answer:
// the failure is reported and the call gives AVDATA_SEM_FAILED.
TEST_F(AvAccess, SemaphoreFailuresAreAnswersWhenNotFatal) {
  const struct {
    int *fail;
    int err;
    const char *report;
  } cases[] = {
      {&fake_cam.fail_sem_init_errno, EACCES, "avsem_init failed"},
      {&fake_cam.fail_sem_lock_errno, EAGAIN, "avsem_lock failed"},
      {&fake_cam.fail_sem_unlock_errno, EPERM, "avsem_unlock failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.report);
    fake_camera_reset();
    // fake_camera_reset sets av_sem_fatal back to 1, so it must be cleared after the reset to make
    // failures into answers.
    av_sem_fatal = 0;
    AV_DATA av{};
    *c.fail = c.err;
    ::testing::internal::CaptureStderr();
    int result = av_lock_serial(CODEC_MJPEG, 1, &av);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, AVDATA_SEM_FAILED);
    EXPECT_NE(err.find(std::string(c.report) + ": " + strerror(c.err)), std::string::npos) << err;
    EXPECT_STREQ(av_result_text(AVDATA_SEM_FAILED), "frame semaphore failed");
  }
}

// Once a semaphore call has failed, no later frame access waits on it: a
// semaphore that another reader holds would keep each one waiting for the
// whole timeout.
TEST_F(AvAccess, AfterASemaphoreFailureNoCallWaitsOnIt) {
  // After the first lock fails, later calls answer AVDATA_SEM_FAILED even with the scripted
  // failure cleared. sem_locks stays 1, no library call is made, and the failure is reported only
  // once.
  av_sem_fatal = 0;
  fake_cam.fail_sem_lock_errno = EAGAIN;
  AV_DATA av{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(av_lock_serial(CODEC_H264, 5, &av), AVDATA_SEM_FAILED);
  fake_cam.fail_sem_lock_errno = 0;
  EXPECT_EQ(av_unlock_serial(CODEC_H264, 4, &av), AVDATA_SEM_FAILED);
  EXPECT_EQ(av_get_new_serial(CODEC_H264, &av), AVDATA_SEM_FAILED);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake_cam.sem_locks, 1);
  EXPECT_TRUE(fake_cam.calls.empty());
  EXPECT_NE(err.find(std::string("avsem_lock failed: ") + strerror(EAGAIN)), std::string::npos) << err;
  // find and rfind agree only if the text occurs once, and the line before ensures that it occurs.
  EXPECT_EQ(err.find("avsem_lock failed"), err.rfind("avsem_lock failed")) << err;
}

// A semaphore that is not there or has been removed went with its camera:
// the call answers "no camera" and the next one opens the semaphore anew.
TEST_F(AvAccess, SemaphoreGoneMeansNoCamera) {
  // ENOENT on open and EIDRM or EINVAL on lock end the call with AVDATA_NO_CAMERA before GetAVData
  // is called. EIDRM on unlock comes after the library has answered, so AVDATA_OK stands. In each
  // case av_sem returns to -1, and the next call opens it again as 7.
  const struct {
    int *fail;
    int err;
    int result;     // of the call that meets the failure
    size_t calls;   // GetAVData calls it made
  } cases[] = {
      {&fake_cam.fail_sem_init_errno, ENOENT, AVDATA_NO_CAMERA, 0},
      {&fake_cam.fail_sem_lock_errno, EIDRM, AVDATA_NO_CAMERA, 0},
      {&fake_cam.fail_sem_lock_errno, EINVAL, AVDATA_NO_CAMERA, 0},
      {&fake_cam.fail_sem_unlock_errno, EIDRM, AVDATA_OK, 1},  // the answer stands
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    fake_camera_reset();
    AV_DATA av{};
    *c.fail = c.err;
    EXPECT_EQ(av_lock_serial(CODEC_MJPEG, 1, &av), c.result);
    EXPECT_EQ(fake_cam.calls.size(), c.calls);
    EXPECT_EQ(av_sem, -1);
    *c.fail = 0;
    fake_cam.sem_taken = false;
    EXPECT_EQ(av_get_new_serial(CODEC_MJPEG, &av), AVDATA_OK);
    EXPECT_EQ(av_sem, 7);
  }
}

TEST_F(AvAccess, StopHandlerOnlyRecordsTheSignal) {
  // The handler only stores the signal number; a later signal overwrites the earlier one, and no
  // library call is made.
  on_stop_signal(SIGTERM);
  EXPECT_EQ(stop_signal, SIGTERM);
  on_stop_signal(SIGQUIT);
  EXPECT_EQ(stop_signal, SIGQUIT);
  EXPECT_TRUE(fake_cam.calls.empty());
}

TEST_F(AvAccess, WaitsReturnAtOnceWhenStopIsAlreadySet) {
  // With stop already set, both waits return 0 without calling the library, and the first-serial
  // wait sets serial to -1.
  stop_signal = SIGINT;
  AV_DATA av{};
  av.serial = 55;
  EXPECT_EQ(av_wait_first_serial(CODEC_H264, &av), 0);
  EXPECT_EQ(av.serial, -1);
  EXPECT_EQ(av_wait_serial(CODEC_MJPEG, &av), 0);
  EXPECT_TRUE(fake_cam.calls.empty());
}

TEST_F(AvAccess, FirstSerialOfAStreamCodecWaitsForTheStartFlag) {
  int answers = 0;
  // Answers 1 to 3 carry only bit 0x2. The fourth sets bit 0, and it has serial 10 + 3 = 13,
  // because the serial is taken before answers is incremented.
  fake_cam.on_new = [&](AV_DATA *av) {
    *av = AV_DATA{};
    av->serial = 10 + answers;
    av->flags = ++answers >= 4 ? 1 : 0x2;  // other bits do not count
    return 0;
  };
  AV_DATA av{};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(av_wait_first_serial(CODEC_H264, &av), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(av.serial, 13);
  EXPECT_EQ(answers, 4);
  // Three answers lack the start flag, and each one is followed by a poll of 10 ms, giving at
  // least 30 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(30));  // three 10 ms polls
}

TEST_F(AvAccess, FirstSerialOfJpegAndAudioIgnoresTheFlag) {
  // For these codecs the first answer is accepted even with flags 0, so there is exactly one call.
  for (frame_codec codec : {CODEC_MJPEG, CODEC_G711}) {
    fake_camera_reset();
    fake_cam.newest = 5;
    fake_cam.newest_flags = 0;
    AV_DATA av{};
    EXPECT_EQ(av_wait_first_serial(codec, &av), 0);
    EXPECT_EQ(av.serial, 5);
    EXPECT_EQ(fake_cam.calls.size(), 1u);
  }
}

TEST_F(AvAccess, FirstSerialKeepsWaitingThroughErrorsAndNoFrame) {
  // An error, then no frame yet, then a frame: only the frame ends the wait.
  int n = 0;
  // Call 1 is an error and call 2 succeeds with serial -1 (no frame yet). Call 3 gives serial 0,
  // which counts as a frame, so the wait ends after 3 calls.
  fake_cam.on_new = [&](AV_DATA *av) {
    *av = AV_DATA{};
    n++;
    av->serial = n == 3 ? 0 : -1;
    av->flags = 1;
    return n == 1 ? AVDATA_ERROR_OPERATION : 0;
  };
  AV_DATA av{};
  EXPECT_EQ(av_wait_first_serial(CODEC_MPEG4, &av), 0);
  EXPECT_EQ(av.serial, 0);
  EXPECT_EQ(n, 3);

  // Except "no camera": whether to wait for one is the caller's choice.
  fake_camera_reset();
  // "No camera" ends the wait after a single call and is handed to the caller.
  fake_cam.on_new = [](AV_DATA *) { return AVDATA_NO_CAMERA; };
  EXPECT_EQ(av_wait_first_serial(CODEC_MPEG4, &av), AVDATA_NO_CAMERA);
  EXPECT_EQ(fake_cam.calls.size(), 1u);
}

TEST_F(AvAccess, FirstSerialStoppedReturnsTheLastAttempt) {
  fake_cam.on_new = [](AV_DATA *av) {
    av->serial = -1;
    return AVDATA_ERROR_OPERATION;
  };
  // The stop flag rises on the third call, and the wait returns that call's error.
  fake_cam.stop_after_calls = 3;
  AV_DATA av{};
  EXPECT_EQ(av_wait_first_serial(CODEC_H264, &av), AVDATA_ERROR_OPERATION);
  EXPECT_EQ(fake_cam.calls.size(), 3u);
}

TEST_F(AvAccess, CurrentSerialWaitRetriesOnlyNotReady) {
  int n = 0;
  // The first three answers are AVDATA_NOT_READY and the fourth is 0. Any other error is returned
  // after one call, as the second half checks.
  fake_cam.on_serial = [&](AV_DATA *av) {
    av->serial = 77;
    return ++n < 4 ? AVDATA_NOT_READY : 0;
  };
  AV_DATA av{};
  EXPECT_EQ(av_wait_serial(CODEC_MJPEG, &av), 0);
  EXPECT_EQ(av.serial, 77);
  EXPECT_EQ(n, 4);

  fake_camera_reset();
  fake_cam.on_serial = [](AV_DATA *) { return AVDATA_ERROR_OPERATION; };
  EXPECT_EQ(av_wait_serial(CODEC_G711, &av), AVDATA_ERROR_OPERATION);
  EXPECT_EQ(fake_cam.calls.size(), 1u);
}

TEST_F(AvAccess, CurrentSerialWaitEndsOnStopWithNotReady) {
  fake_cam.on_serial = [](AV_DATA *) { return AVDATA_NOT_READY; };
  // Stop is raised on the 50th call, and the wait returns that call's AVDATA_NOT_READY.
  fake_cam.stop_after_calls = 50;
  AV_DATA av{};
  EXPECT_EQ(av_wait_serial(CODEC_MJPEG, &av), AVDATA_NOT_READY);
  EXPECT_EQ(fake_cam.calls.size(), 50u);
}

// stderr_capture collects what print_av_data writes to stderr while cap is alive.
std::string dump(const AV_DATA &av, const uint32_t *prev) {
  stderr_capture cap;
  print_av_data(&av, prev);
  return cap.text();
}

TEST_F(AvAccess, PrintAvData) {
  AV_DATA av{};
  av.serial = 12;
  av.size = 3456;
  av.width = 640;
  av.height = 480;
  av.quality = 2000000;
  av.flags = 0x1f;
  av.frame_type = 1;
  av.timestamp = 1040;
  uint32_t prev = 1000;
  // The timestamps differ by 40, and the rate shown is 25.000 (1000 / 40). Flags print as
  // uppercase hex, and frame_type 1 prints as I. With no previous timestamp, the fps field is left
  // out.
  EXPECT_EQ(dump(av, &prev),
            "AV_DATA: ser:    12, size:   3456,  640x480, quality: 2000000, flags: 0x1F, type: I, "
            "ts: 1040, fps: 25.000\n");
  EXPECT_EQ(dump(av, nullptr),
            "AV_DATA: ser:    12, size:   3456,  640x480, quality: 2000000, flags: 0x1F, type: I, "
            "ts: 1040\n");

  av.serial = -1;
  av.frame_type = 2;
  // Serial -1 is printed as unsigned, giving 4294967295.
  EXPECT_NE(dump(av, nullptr).find("ser: 4294967295,"), std::string::npos);
  EXPECT_NE(dump(av, nullptr).find(", type: P,"), std::string::npos);
  av.frame_type = 3;
  EXPECT_NE(dump(av, nullptr).find(", type: 3,"), std::string::npos);

  // Timestamps run modulo 2^32: an earlier "previous" gives a tiny rate,
  // a wrapped one the true rate.
  prev = 2000;
  // With prev 2000 and timestamp 1040, the unsigned difference wraps to 2^32 - 960, so the rate
  // rounds to 0.000.
  EXPECT_NE(dump(av, &prev).find(", fps:  0.000\n"), std::string::npos);
  prev = 0xFFFFFFF0u;
  av.timestamp = 24;
  // 24 - 0xFFFFFFF0 modulo 2^32 is 40, giving 25.000 again.
  EXPECT_NE(dump(av, &prev).find(", fps: 25.000\n"), std::string::npos);
  prev = 24;
  // Equal timestamps make the difference zero, and the rate prints as inf.
  EXPECT_NE(dump(av, &prev).find(", fps:    inf\n"), std::string::npos);
}

}  // namespace
