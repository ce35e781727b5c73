// camera-sim's command line, start-up and clean-up.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cam_shm.h"
#include "camera_sim.h"
#include "test_files.h"

using namespace camera_test;

namespace {

// POSIX shared-memory objects appear as files under /dev/shm on Linux, so access tells whether one
// exists.
bool shm_exists(const std::string &name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// --help must name each listed option, and each malformed command line must end with exit status
// 1.
TEST(CameraSimCli, HelpAndBadArguments) {
  std::string out;
  ASSERT_EQ(camera_sim_command({"--help"}, &out), 0);
  for (const char *opt : {"--instance", "--fps", "--main-codec", "--cif-codec", "--slots", "--status",
                          "--inject-lock", "--drop", "--pause", "--resume", "--start-delay", "--hw-params"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  struct bad_case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--fps", "0"}},          {{"--fps", "30x"}},          {{"--size", "641x480"}},
      {{"--main-codec", "vp8"}}, {{"--slots", "2"}},          {{"--instance", "a/b"}},
      {{"--bogus"}},             {{"stray"}},                 {{"--drop", "nosuch:3"}},
      {{"--inject-lock", "mjpeg:1"}},
  };
  // The first argument identifies the failing case in the message.
  for (const bad_case &c : cases) EXPECT_EQ(camera_sim_command(c.args), 1) << c.args[0];
  // Asking for the status of an instance name that is not running fails.
  EXPECT_EQ(camera_sim_command({"--instance", camera_unique_name("none"), "--status"}), 1);
}

// A camera started with its own capture-parameter file must write the given rate and period into
// it. It must refuse a duplicate start and a cleanup while running, and remove both shared-memory
// objects on SIGTERM.
TEST(CameraSimCli, RunsStopsAndLeavesNothingBehind) {
  const std::string hw = "/tmp/" + camera_unique_name("hw_params");
  std::string ctl, frames, instance;
  {
    camera_sim cam({"--hw-params", hw, "--rate", "16000", "--period", "320"});
    ASSERT_TRUE(cam.ok()) << cam.error();
    instance = cam.instance();
    ctl = "opal-camera." + instance + ".ctl";
    frames = "opal-camera." + instance + ".frames";
    EXPECT_TRUE(shm_exists(ctl));
    EXPECT_TRUE(shm_exists(frames));
    std::string text = read_file(hw);
    // The leading newline anchors the key to the start of a line in the file.
    EXPECT_NE(text.find("\nrate: 16000"), std::string::npos) << text;
    EXPECT_NE(text.find("\nperiod_size: 320\n"), std::string::npos) << text;

    // A second camera of the same name is refused while the first runs.
    std::string out;
    EXPECT_EQ(camera_sim_command({"--instance", instance}), 1);
    EXPECT_EQ(camera_sim_command({"--instance", instance, "--cleanup"}), 1);

    std::string status = cam.status();
    EXPECT_NE(status.find("state ready"), std::string::npos) << status;
    EXPECT_NE(status.find("stream cif codec H264_CIF"), std::string::npos) << status;
    // stop(SIGTERM, false) returns 0 for a clean exit. The two shared-memory checks after the
    // scope need that exit.
    EXPECT_EQ(cam.stop(SIGTERM, false), 0) << "clean exit";
  }
  EXPECT_FALSE(shm_exists(ctl));
  EXPECT_FALSE(shm_exists(frames));
  // The test removes the file whose path it chose itself.
  unlink(hw.c_str());
}

// SIGKILL gives the camera no chance to remove its objects, so --cleanup must do it.
TEST(CameraSimCli, KilledInstanceCanBeCleanedUp) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  const std::string instance = cam.instance();
  ASSERT_EQ(kill(cam.pid(), SIGKILL), 0);
  // Wait until it is a zombie, without reaping it: a zombie counts as gone.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie. cam.stop below can then still reap it and report the
  // SIGKILL status.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(cam.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(camera_sim_command({"--instance", instance, "--cleanup"}), 0);
  EXPECT_FALSE(shm_exists("opal-camera." + instance + ".ctl"));
  EXPECT_FALSE(shm_exists("opal-camera." + instance + ".frames"));
  // semget without IPC_CREAT returns -1 once cleanup has removed the semaphore set.
  EXPECT_EQ(semget(cam_sem_key(instance), 1, 0), -1);
  int status = cam.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A camera with a non-default period gets its own parameter file, removed when the camera ends. A
// default camera reports an empty path and writes the shared file instead.
TEST(CameraSimCli, OnlyDefaultAudioCamerasWriteTheSharedCaptureParameters) {
  std::string own;
  {
    camera_sim other({"--period", "160"});
    ASSERT_TRUE(other.ok()) << other.error();
    own = other.hw_params_path();
    ASSERT_FALSE(own.empty());
    EXPECT_NE(read_file(own).find("\nperiod_size: 160\n"), std::string::npos);
    camera_sim cam;
    ASSERT_TRUE(cam.ok()) << cam.error();
    EXPECT_EQ(cam.hw_params_path(), "");
    std::string text = read_file(CAMERA_TEST_HW_PARAMS);
    EXPECT_NE(text.find("\nrate: 8000"), std::string::npos) << text;
    EXPECT_NE(text.find("\nperiod_size: 256\n"), std::string::npos) << text;
    EXPECT_NE(text.find("format: MU_LAW\n"), std::string::npos) << text;
  }
  // Only the file of the camera with its own path is checked after the scope ends.
  EXPECT_NE(access(own.c_str(), F_OK), 0) << "removed with its camera";
}

}  // namespace
