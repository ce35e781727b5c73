// Fault injection, lock limits and locks left by dead readers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "camera_lib.h"

using namespace camera_test;

namespace {

// inject_lock_error(stream, n, rc) makes the next n locks on that stream answer rc. After that,
// locks succeed again.
TEST(CameraFaults, InjectedLockErrorsAnswerTheNextLocksOfOneStream) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  ASSERT_EQ(cam.inject_lock_error("mjpeg", 2, -104), 0);
  ASSERT_EQ(cam.inject_lock_error("h264_cif", 1, -103), 0);
  AV_DATA av{};
  int serial = newest(MJPEG).serial;
  // Other streams are not affected.
  int main_serial = newest(MAIN).serial;
  EXPECT_EQ(GetAVData(MAIN.lock, main_serial, &av), 0);
  EXPECT_EQ(GetAVData(MAIN.unlock, main_serial, &av), 0);
  // Two injected answers are used up by these two locks. The third lock, on the same serial,
  // succeeds.
  EXPECT_EQ(GetAVData(MJPEG.lock, serial, &av), -104);
  EXPECT_EQ(GetAVData(MJPEG.lock, serial, &av), -104);
  EXPECT_EQ(GetAVData(MJPEG.lock, serial, &av), 0);
  EXPECT_EQ(GetAVData(MJPEG.unlock, serial, &av), 0);
  int cif = newest(CIF).serial;
  // Only one error was injected for CIF, so the second lock goes through.
  EXPECT_EQ(GetAVData(CIF.lock, cif, &av), -103);
  EXPECT_EQ(GetAVData(CIF.lock, cif, &av), 0);
  EXPECT_EQ(GetAVData(CIF.unlock, cif, &av), 0);
}

TEST(CameraFaults, DroppedSerialsAreLostFrames) {
  camera_sim cam({"--fps", "20"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  // At 20 fps, 100 ms is two frame intervals. The pause then keeps the newest serial still while
  // it is read and the drop is set.
  ASSERT_EQ(cam.pause(), 0);
  usleep(100000);
  int before = newest(MAIN).serial;
  // The next three main serials are never published. The test expects before + 4 to be the first
  // frame that locks.
  ASSERT_EQ(cam.drop("main", 3), 0);
  ASSERT_EQ(cam.resume(), 0);
  AV_DATA av{};
  // Not ready until a later frame shows the dropped ones are lost for good.
  EXPECT_EQ(GetAVData(MAIN.lock, before + 1, &av), -1);
  ASSERT_EQ(lock_wait(MAIN, before + 4, &av), 0);
  EXPECT_EQ(av.serial, before + 4);
  // Each dropped serial must then answer -102 rather than the -1 given for a frame that is not
  // ready yet.
  for (int s = before + 1; s <= before + 3; s++) EXPECT_EQ(GetAVData(MAIN.lock, s, &av), -102) << s;
  EXPECT_EQ(GetAVData(MAIN.unlock, before + 4, &av), 0);
  EXPECT_NE(cam.status().find("stream main codec H264"), std::string::npos);
  EXPECT_NE(cam.status().find("lost 3"), std::string::npos) << cam.status();
}

TEST(CameraFaults, LocksAreLimitedSoThatTheCameraGoesOn) {
  camera_sim cam({"--slots", "8", "--fps", "10"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  int first = newest(MJPEG).serial;
  int locked = 0, rc = 0;
  AV_DATA av{};
  // Successive serials are locked, each waited for in turn, until the first lock fails; `locked`
  // counts only the successes.
  for (int s = first; (rc = lock_wait(MJPEG, s, &av)) == 0; s++) locked++;
  EXPECT_EQ(rc, -103);
  EXPECT_EQ(locked, 6);  // two slots stay free for the camera
  EXPECT_EQ(cam.locks_held(getpid(), "mjpeg"), 6);
  int top = newest(MJPEG).serial;
  // With six of the eight slots held, new serials must still appear.
  EXPECT_TRUE(wait_serial(MJPEG, top + 5)) << "the camera keeps publishing";
  // Every lock taken above is released, in serial order.
  for (int s = first; s < first + locked; s++) EXPECT_EQ(GetAVData(MJPEG.unlock, s, &av), 0);
}

// A forked child locks one MJPEG frame and one main frame. It reports through a pipe and then
// waits to be killed while still holding both locks.
TEST(CameraFaults, LocksOfADeadReaderAreReclaimed) {
  camera_sim cam({"--slots", "8"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AV_DATA av{};
    int s = newest(MJPEG).serial;
    int ok = GetAVData(MJPEG.lock, s, &av) == 0 && GetAVData(MAIN.lock, newest(MAIN).serial, &av) == 0;
    char c = ok ? 'y' : 'n';
    (void)!write(fds[1], &c, 1);
    pause();  // until killed: it never unlocks
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before it writes makes read return 0.
  // The assertion then fails instead of hanging.
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(cam.locks_held(child, "mjpeg"), 1);
  EXPECT_EQ(cam.locks_held(child, "main"), 1);
  kill(child, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The camera is polled every 50 ms, for at most 5 s, until it no longer lists the dead child's
  // locks.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cam.locks().count(child) && std::chrono::steady_clock::now() < deadline) usleep(50000);
  EXPECT_EQ(cam.locks().count(child), 0u) << cam.status();
  EXPECT_NE(cam.status().find("stream mjpeg codec MJPEG"), std::string::npos);
  EXPECT_NE(cam.status().find("locked 0"), std::string::npos);
}

TEST(CameraFaults, ExitReleasesTheLocksOfTheProcess) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  {
    lib_session lib(cam);
    ASSERT_TRUE(lib.ok());
    AV_DATA av{};
    ASSERT_EQ(GetAVData(G711.lock, newest(G711).serial, &av), 0);
    EXPECT_EQ(cam.locks_held(getpid(), "g711"), 1);
  }  // VexorInterfaceExit
  // Leaving the scope ends the session, and that alone drops the G.711 lock; no unlock call is
  // made.
  EXPECT_EQ(cam.locks_held(getpid(), "g711"), 0);
}

}  // namespace
