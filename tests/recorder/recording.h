// A simulated camera and the recorder as separate processes, in a test's own directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "probe.h"
#include "proc.h"
#include "test_files.h"

namespace rec_test {

// Camera options for a quick start; MPEG-4 streams need the channels switched.
inline std::vector<std::string> camera_options(const std::string &video_codec,
                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> opts{"--loop-seconds", "1"};
  if (video_codec.rfind("mpeg4", 0) == 0) {
    opts.insert(opts.end(), {"--main-codec", "mpeg4", "--cif-codec", "mpeg4"});
  }
  opts.insert(opts.end(), extra.begin(), extra.end());
  return opts;
}

class recording_test : public ::testing::Test {
 protected:
  void start_camera(const std::vector<std::string> &options) {
    cam_ = std::make_unique<camera_test::camera_sim>(options);
    ASSERT_TRUE(cam_->ok()) << cam_->error();
  }
  camera_test::camera_sim &cam() { return *cam_; }

  std::vector<std::string> recorder_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv{RECORDER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs the recorder to its end against the camera.
  proc_result record(const std::vector<std::string> &args) {
    return run(recorder_argv(args), dir_.path(), {cam_->env()});
  }

  // Starts the recorder and returns at once; null when it could not start.
  std::unique_ptr<child_proc> start_recorder(const std::vector<std::string> &args) {
    static int seq = 0;
    std::string stem = dir_.file("rec" + std::to_string(seq++));
    auto rec = std::make_unique<child_proc>();
    if (!rec->start(recorder_argv(args), {cam_->env()}, stem + ".out", stem + ".err"))
      return nullptr;
    return rec;
  }

  std::string file(const std::string &name) const { return dir_.file(name); }
  const std::string &dir() const { return dir_.path(); }

 private:
  temp_dir dir_;
  std::unique_ptr<camera_test::camera_sim> cam_;
};

constexpr double FRAME_30 = 1.0 / 30;

}  // namespace rec_test
