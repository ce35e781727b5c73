// The camera interface library against a running camera-sim.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "camera_lib.h"

using namespace camera_test;
using std::chrono::steady_clock;

namespace {

// Whole milliseconds since t, truncated by duration_cast; the timing checks below compare these
// against wide bounds.
long ms_since(steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t).count());
}

TEST(OpalInterface, LockedFrameStaysUnchangedWhileTheCameraMovesOn) {
  // With 8 slots at 60 fps, waiting for serial + 24 means the video streams lap the slots three
  // times in about 0.4 s.
  camera_sim cam({"--fps", "60", "--slots", "8", "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  for (const stream_cmds &s : ALL_STREAMS) {
    SCOPED_TRACE(s.name);
    AV_DATA av{};
    int serial = newest(s).serial;
    ASSERT_GE(serial, 0);
    ASSERT_EQ(GetAVData(s.lock, serial, &av), 0);
    ASSERT_EQ(av.serial, serial);
    ASSERT_NE(av.data, nullptr);
    ASSERT_GT(av.size, 0u);
    // Snapshots of the record and of the frame bytes taken while locked; the checks after the wait
    // compare against them.
    const AV_DATA held = av;
    std::vector<unsigned char> copy(av.data, av.data + av.size);
    // locks_held counts the locks the camera records for a process id and stream name.
    EXPECT_EQ(cam.locks_held(getpid(), s.name), 1);

    // Three times round the slots: every other slot has been rewritten.
    ASSERT_TRUE(wait_serial(s, serial + 24));
    // By now serial + 1 is 23 serials behind and its slot has been reused, so locking it gives the
    // same code as a frame gone from memory; av still holds the earlier successful lock's record.
    EXPECT_EQ(GetAVData(s.lock, serial + 1, &av), -102);
    EXPECT_EQ(std::memcmp(&held, &av, sizeof av), 0) << "a failed lock must leave the record";
    // The bytes behind the held pointer still match the copy, so the camera wrapped round without
    // writing into the locked slot.
    EXPECT_EQ(std::memcmp(copy.data(), held.data, copy.size()), 0);

    AV_DATA scratch{};
    // Unlocking fills its record too; the serial in it is the one released.
    EXPECT_EQ(GetAVData(s.unlock, serial, &scratch), 0);
    EXPECT_EQ(scratch.serial, serial);
    EXPECT_EQ(cam.locks_held(getpid(), s.name), 0);
    EXPECT_EQ(GetAVData(s.unlock, serial, &scratch), -100) << "unlocking twice";
  }
}

TEST(OpalInterface, ResultCodesOfEachStream) {
  camera_sim cam({"--slots", "8", "--fps", "60", "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  for (const stream_cmds &s : ALL_STREAMS) {
    SCOPED_TRACE(s.name);
    // With 8 slots, once serial 20 exists serial 0 has been overwritten, which the first check
    // relies on.
    ASSERT_TRUE(wait_serial(s, 20));
    AV_DATA av{};
    int top = newest(s).serial;
    EXPECT_EQ(GetAVData(s.lock, 0, &av), -102) << "gone from memory";
    // top + 1000 is far beyond what the camera can publish while these checks run.
    EXPECT_EQ(GetAVData(s.lock, top + 1000, &av), -1) << "not yet published";
    EXPECT_EQ(GetAVData(s.lock, -1, &av), -100);
    EXPECT_EQ(GetAVData(s.unlock, -1, &av), -100) << "nothing to unlock";
    EXPECT_EQ(GetAVData(s.unlock, top, &av), -100) << "not locked by this process";
  }
  AV_DATA av{};
  // None of these cmd values is a stream command, and each gives -200.
  for (int cmd : {0, 2, 99, -1}) EXPECT_EQ(GetAVData(cmd, 0, &av), -200) << cmd;
}

TEST(OpalInterface, DescriptorsFollowTheNominalSchedule) {
  // A period other than the default's: the fixture gives the camera its own
  // hw_params file, so that tests reading the shared one are not disturbed.
  camera_sim cam({"--fps", "25", "--gop", "10", "--rate", "8000", "--period", "320",
                  "--size", "320x240", "--cif-size", "176x144", "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  struct expect {
    stream_cmds s;
    unsigned width, height;
    // G711 gives 320 * 1000 / 8000 = 40 ms per frame, and the video streams give 1000 / 25 = 40
    // ms.
    unsigned interval_num, interval_den;  // ms per frame as a fraction
    bool stream_codec;
  } cases[] = {
      {G711, 0, 0, 320 * 1000, 8000, false},
      {MJPEG, 320, 240, 1000, 25, false},
      {MAIN, 320, 240, 1000, 25, true},
      {CIF, 176, 144, 1000, 25, true},
  };
  for (const expect &e : cases) {
    SCOPED_TRACE(e.s.name);
    // Codec streams start on a key frame so that the key offsets checked at the end count from it;
    // the others start at the newest serial.
    int first = e.stream_codec ? wait_key_frame(e.s) : newest(e.s).serial;
    ASSERT_GE(first, 0);
    AV_DATA av{}, first_av{};
    std::vector<int> keys;
    for (int n = 0; n < 25; n++) {
      ASSERT_EQ(lock_wait(e.s, first + n, &av), 0);
      if (n == 0) first_av = av;
      EXPECT_EQ(av.serial, first + n);
      EXPECT_EQ(av.width, e.width);
      EXPECT_EQ(av.height, e.height);
      EXPECT_GT(av.quality, 0u);
      // Timestamps: frame k at t0 + k * interval, in whole milliseconds.
      uint32_t expected = (static_cast<uint64_t>(first + n) * e.interval_num / e.interval_den) -
                          (static_cast<uint64_t>(first) * e.interval_num / e.interval_den);
      // Each absolute time is floored before subtracting, so rounding follows the frame's own
      // schedule: at 40 ms, first = 3 and n = 2 give 200 - 120 = 80.
      EXPECT_EQ(av.timestamp - first_av.timestamp, expected) << "frame " << n;
      if (e.stream_codec) {
        // On codec streams flag bit 0 is set exactly on frame_type 1 frames, and every other frame
        // must be type 2.
        EXPECT_EQ(av.flags & 1, av.frame_type == 1 ? 1u : 0u);
        if (av.frame_type == 1) {
          keys.push_back(n);
        } else {
          EXPECT_EQ(av.frame_type, 2);
        }
      } else {
        EXPECT_EQ(av.flags & 1, 1u);
      }
      AV_DATA scratch{};
      // Unlocking inside the loop means at most one lock is held at a time across the 25 frames.
      ASSERT_EQ(GetAVData(e.s.unlock, first + n, &scratch), 0);
    }
    if (e.stream_codec) {
      // With --gop 10 and a key frame first, 25 frames have keys at offsets 0, 10 and 20.
      EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
    }
  }
}

TEST(OpalInterface, ChildForkedAfterGetMemReadsALockedFrame) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  AV_DATA av{};
  int serial = newest(MJPEG).serial;
  ASSERT_EQ(GetAVData(MJPEG.lock, serial, &av), 0);
  std::vector<unsigned char> copy(av.data, av.data + av.size);
  // The fork comes after the lock, so the child inherits the mapping that holds the locked slot.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A JPEG that is the parent's copy, read through the inherited mapping.
    bool same = av.size > 4 && av.data[0] == 0xFF && av.data[1] == 0xD8 &&
                std::memcmp(copy.data(), av.data, av.size) == 0;
    // The child holds nothing: it cannot release the parent's lock.
    AV_DATA scratch{};
    bool foreign = GetAVData(MJPEG.unlock, serial, &scratch) == -100;
    // _exit skips the test framework's exit handlers in the child; only the exit status carries
    // the result.
    _exit(same && foreign ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's refused unlock left the parent's lock in place.
  EXPECT_EQ(cam.locks_held(getpid(), "mjpeg"), 1);
  AV_DATA scratch{};
  EXPECT_EQ(GetAVData(MJPEG.unlock, serial, &scratch), 0);
}

TEST(OpalInterface, CurrentSerialPacesItsCallers) {
  camera_sim cam({"--fps", "20"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  for (const stream_cmds &s : {MJPEG, G711}) {
    SCOPED_TRACE(s.name);
    int calls = 0, given = 0, first = -1, last = -1;
    auto start = steady_clock::now();
    while (ms_since(start) < 1000) {
      AV_DATA av{};
      int rc = GetAVData(s.serial, -1, &av);
      calls++;
      // A -1 result hands over no frame; it only counts as a call.
      if (rc == -1) continue;
      ASSERT_EQ(rc, 0);
      EXPECT_GT(av.serial, last) << "the same serial twice";
      if (first < 0) first = av.serial;
      last = av.serial;
      given++;
    }
    // About 20 (video) or 31 (audio) frames a second, with a few waits of
    // some milliseconds between them; a busy loop makes hundreds of thousands.
    // A reader that wakes late gets only the newest of the frames it missed.
    EXPECT_GE(given, 5);
    // Over one second at 20 fps, frames that were skipped still advance the serial by at least 15.
    EXPECT_GE(last - first, 15);
    // At most 400 calls in a second means calls that returned -1 had waited rather than returned
    // at once.
    EXPECT_LE(calls, 400);
  }
}

TEST(OpalInterface, CurrentSerialWaitsWhilePaused) {
  camera_sim cam({"--fps", "20"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  AV_DATA av{};
  // Drains frames already waiting so that the timed call further down starts with nothing pending.
  while (GetAVData(MJPEG.serial, -1, &av) == 0) {
  }
  ASSERT_EQ(cam.pause(), 0);
  usleep(100000);
  // Drains any frame that was published while the pause took effect.
  while (GetAVData(MJPEG.serial, -1, &av) == 0) {
  }
  auto start = steady_clock::now();
  EXPECT_EQ(GetAVData(MJPEG.serial, -1, &av), -1);
  long waited = ms_since(start);
  // At least 4 ms shows the call waited; at most 1000 ms shows it gives up while the camera stays
  // paused.
  EXPECT_GE(waited, 4);
  EXPECT_LE(waited, 1000);
  int before = newest(MJPEG).serial;
  usleep(200000);
  EXPECT_EQ(newest(MJPEG).serial, before) << "paused";
  ASSERT_EQ(cam.resume(), 0);
  // Two more serials after resume show the camera runs again.
  EXPECT_TRUE(wait_serial(MJPEG, before + 2));
}

TEST(OpalInterface, PollingIsNegativeUntilTheCameraIsUp) {
  auto started = steady_clock::now();
  // With --start-delay 1500 the camera is not up for 1.5 s, so the first poll below is negative.
  camera_sim cam({"--start-delay", "1500"}, false);
  ASSERT_TRUE(cam.ok()) << cam.error();
  cam.use_in_process();
  ASSERT_EQ(VexorDrvInit(7), 0);
  EXPECT_LT(VexorPollingMsg(), 0);
  ASSERT_TRUE(cam.wait_up()) << cam.error();
  auto up = steady_clock::now();
  EXPECT_LT(VexorPollingMsg(), 0) << "control area exists, camera still starting";
  while (VexorPollingMsg() < 0 && ms_since(up) < 20000) usleep(20000);
  EXPECT_GE(VexorPollingMsg(), 0);
  // A non-negative poll cannot come before the configured 1.5 s delay.
  EXPECT_GE(ms_since(started), 1500);
  // Mapping the frame memory succeeds once polling reports the camera up.
  EXPECT_EQ(func_get_mem(nullptr), 0);
  VexorInterfaceExit();
}

TEST(OpalInterface, NoCameraAnswersErrors) {
  // An instance name that no running camera uses; the 1 overwrites any earlier value of the
  // variable.
  setenv("OPAL_CAMERA", camera_unique_name("absent").c_str(), 1);
  // Init succeeds without a camera; the failures only show in the calls after it.
  ASSERT_EQ(VexorDrvInit(7), 0);
  EXPECT_LT(VexorPollingMsg(), 0);
  EXPECT_NE(func_get_mem(nullptr), 0);
  EXPECT_LT(avsem_init(), 0);
  AV_DATA av{};
  EXPECT_EQ(GetAVData(MJPEG.newest, -1, &av), -300);
  // An unknown command still gives -200 with no camera, so the command is checked before the
  // camera's presence.
  EXPECT_EQ(GetAVData(0, -1, &av), -200);
  VexorInterfaceExit();

  setenv("OPAL_CAMERA", "../etc", 1);
  // A name containing a path is refused at init, unlike the absent but valid name above.
  EXPECT_NE(VexorDrvInit(7), 0) << "an instance name that is no name";
}

TEST(OpalInterface, KilledCameraMakesCallsFailWithoutHanging) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  int sem = avsem_init();
  ASSERT_GE(sem, 0);
  AV_DATA held{};
  int serial = newest(MAIN).serial;
  ASSERT_EQ(GetAVData(MAIN.lock, serial, &held), 0);
  // SIGKILL gives the camera no chance to clean up after itself.
  cam.stop(SIGKILL);

  auto start = steady_clock::now();
  AV_DATA av{};
  // The library looks at the camera's process at most every 100 ms.
  int rc = 0;
  // Retries every 10 ms for up to 1 s until the library sees the camera gone.
  while ((rc = GetAVData(MAIN.newest, -1, &av)) != -300 && ms_since(start) < 1000)
    usleep(10000);
  EXPECT_EQ(rc, -300) << "no camera";
  EXPECT_EQ(GetAVData(MJPEG.serial, -1, &av), -300);
  // Serial queries, locks and unlocks all give -300 once the camera is seen gone, whatever the
  // stream.
  EXPECT_EQ(GetAVData(MAIN.lock, serial + 1, &av), -300);
  EXPECT_EQ(GetAVData(MAIN.unlock, serial, &av), -300);
  EXPECT_LT(VexorPollingMsg(), 0);
  // The whole sequence stays under 1 s, so no call blocked on the dead camera.
  EXPECT_LT(ms_since(start), 1000);
  // The frame memory stays mapped: reading the held frame does not crash.
  volatile unsigned char first = held.data[0];
  (void)first;
}

TEST(OpalInterface, ProgramWaitingForACameraFindsARestartedOne) {
  camera_sim first;
  ASSERT_TRUE(first.ok()) << first.error();
  // The instance name is kept so that the second camera takes the same one.
  const std::string name = first.instance();
  first.use_in_process();
  ASSERT_EQ(VexorDrvInit(7), 0);
  ASSERT_GE(VexorPollingMsg(), 0);
  // Dies without removing its shared memory.
  first.stop(SIGKILL, false);
  // Polling notices the dead camera even though its shared memory was left behind.
  EXPECT_LT(VexorPollingMsg(), 0);

  // Same instance name; the program finds the new camera without calling VexorDrvInit again.
  camera_sim second({}, true, name);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_GE(VexorPollingMsg(), 0);
  // Mapping again reaches the new camera's memory, as the lock and unlock of its newest frame
  // show.
  ASSERT_EQ(func_get_mem(nullptr), 0);
  AV_DATA av{};
  int serial = newest(MJPEG).serial;
  EXPECT_EQ(GetAVData(MJPEG.lock, serial, &av), 0);
  EXPECT_EQ(GetAVData(MJPEG.unlock, serial, &av), 0);
  VexorInterfaceExit();
}

TEST(OpalInterface, StoppedCameraMakesCallsFail) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  int sem = avsem_init();
  ASSERT_GE(sem, 0);
  cam.stop(SIGTERM);
  AV_DATA av{};
  // Unlike the killed camera, a stopped one is seen gone on the first call, with no retry loop.
  EXPECT_EQ(GetAVData(G711.newest, -1, &av), -300);
  EXPECT_LT(avsem_lock(sem), 0) << "the semaphore goes with the camera";
}

TEST(OpalInterface, SemaphoreIsSharedBetweenProcesses) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  int sem = avsem_init();
  ASSERT_GE(sem, 0);
  // A second init returns the same semaphore id.
  EXPECT_EQ(avsem_init(), sem);
  ASSERT_EQ(avsem_lock(sem), 0);
  auto start = steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child blocks here while the parent holds the semaphore for 400 ms; exit code 2 marks a
    // failed lock.
    if (avsem_lock(sem) != 0) _exit(2);
    long waited = ms_since(start);
    avsem_unlock(sem);
    // 250 ms leaves room under the 400 ms hold for fork and scheduling delays.
    _exit(waited >= 250 ? 0 : 1);
  }
  usleep(400000);
  ASSERT_EQ(avsem_unlock(sem), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // A holder that dies gives the semaphore back.
  child = fork();
  ASSERT_GE(child, 0);
  // The child exits while holding the semaphore, without unlocking it.
  if (child == 0) _exit(avsem_lock(sem) == 0 ? 0 : 1);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  start = steady_clock::now();
  // The parent gets it within 1 s, so the exited holder's lock was released.
  EXPECT_EQ(avsem_lock(sem), 0);
  EXPECT_LT(ms_since(start), 1000);
  EXPECT_EQ(avsem_unlock(sem), 0);
}

}  // namespace
