// Test fixture: a simulated camera running as a separate process.
//
//   camera_test::camera_sim cam({"--fps", "25", "--main-codec", "mpeg4"});
//   ASSERT_TRUE(cam.ok()) << cam.error();
//   cam.use_in_process();               // setenv OPAL_CAMERA before VexorDrvInit
//   run_child({..., cam.env()});        // or OPAL_CAMERA=<name> for a child program
//
// Each object starts camera-sim under a unique instance name, waits (bounded)
// until it publishes, and in its destructor stops it, reaps it and removes
// whatever it left. camera-sim also dies with the thread that created the
// object (PR_SET_PDEATHSIG), so a crashed test leaves nothing running.
// A camera given --rate or --period without --hw-params writes its capture
// parameters to a file of its own (hw_params_path()), never the shared one.
// Link the CMake target camera-test-support.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exec_argv.h"

#ifndef OPALCAM_CAMERA_SIM_PATH
#error "OPALCAM_CAMERA_SIM_PATH must name the camera-sim binary (link camera-test-support)"
#endif

namespace camera_test {

using std::chrono::milliseconds;

// Long enough for a sanitizer build on a loaded machine.
inline constexpr milliseconds camera_start_timeout{30000};

inline std::string camera_sim_binary() { return OPALCAM_CAMERA_SIM_PATH; }

// An instance name no other test process uses at the same time.
inline std::string camera_unique_name(const char *prefix = "t") {
  static std::atomic<unsigned> counter{0};
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(ts.tv_nsec % 1000000);
}

// Runs camera-sim with the arguments, collects its standard output and
// returns its exit status (-1 when it could not run or took over timeout).
inline int camera_sim_command(const std::vector<std::string> &args, std::string *out = nullptr,
                              milliseconds timeout = milliseconds(10000)) {
  std::vector<std::string> words{camera_sim_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv = exec_argv(words);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  if (timed_out || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class camera_sim {
 public:
  // Starts camera-sim with extra options (e.g. {"--fps", "10"}). With wait
  // set, returns once frames are published; otherwise at once. A given
  // instance name replaces the unique one (to restart a camera).
  explicit camera_sim(std::vector<std::string> options = {}, bool wait = true,
                      std::string instance = {})
      : instance_(instance.empty() ? camera_unique_name("cam") : std::move(instance)) {
    std::vector<std::string> words{camera_sim_binary(), "--instance", instance_, "--ready-fd", "3"};
    words.insert(words.end(), options.begin(), options.end());
    // Every camera writes the capture parameters to one shared file, which
    // recorders read; a camera with other audio parameters gets a file of
    // its own, so that it does not disturb tests running beside it.
    bool own_audio = false, own_file = false;
    for (const std::string &w : options) {
      own_audio |= w.rfind("--rate", 0) == 0 || w.rfind("--period", 0) == 0;
      own_file |= w.rfind("--hw-params", 0) == 0;
    }
    if (own_audio && !own_file) {
      hw_params_ = "/tmp/opal-camera-" + instance_ + ".hw_params";
      words.insert(words.end(), {"--hw-params", hw_params_});
    }
    std::vector<char *> argv = exec_argv(words);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      error_ = "fork failed";
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      // Dies with the test; only async-signal-safe calls from here on.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (fds[1] == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(fds[1], 3);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    ready_fd_ = fds[0];
    if (wait) wait_ready();
  }

  ~camera_sim() { stop(); }
  camera_sim(const camera_sim &) = delete;
  camera_sim &operator=(const camera_sim &) = delete;

  bool ok() const { return error_.empty() && pid_ > 0; }
  const std::string &error() const { return error_; }
  const std::string &instance() const { return instance_; }
  pid_t pid() const { return pid_; }
  // The capture-parameter file this fixture chose for the camera, or empty
  // when the camera writes the shared default (or the caller chose one).
  const std::string &hw_params_path() const { return hw_params_; }

  // "OPAL_CAMERA=<instance>" for the environment of a child program.
  std::string env() const { return "OPAL_CAMERA=" + instance_; }
  // Points this process's camera library at this camera (before VexorDrvInit).
  void use_in_process() const { setenv("OPAL_CAMERA", instance_.c_str(), 1); }

  // Waits until the control area exists ("up") or frames flow ("ready").
  bool wait_up(milliseconds timeout = camera_start_timeout) { return wait_for("up", timeout); }
  bool wait_ready(milliseconds timeout = camera_start_timeout) { return wait_for("ready", timeout); }

  // Fault injection; each returns camera-sim's exit status (0: done).
  // Streams: "g711", "mjpeg", "main", "cif" or a codec name.
  int inject_lock_error(const std::string &stream, int count, int code) {
    return control({"--inject-lock", stream + ":" + std::to_string(count) + ":" + std::to_string(code)});
  }
  int drop(const std::string &stream, int count) {
    return control({"--drop", stream + ":" + std::to_string(count)});
  }
  int pause() { return control({"--pause"}); }
  int resume() { return control({"--resume"}); }

  // The raw --status report.
  std::string status() {
    std::string out;
    control({"--status"}, &out);
    return out;
  }

  // Frames each reader pid holds locked, per stream name.
  std::map<pid_t, std::map<std::string, int>> locks() {
    std::map<pid_t, std::map<std::string, int>> result;
    std::istringstream in(status());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      long pid;
      if (!(words >> kind) || kind != "reader" || !(words >> pid)) continue;
      std::string stream;
      int count;
      while (words >> stream >> count) result[static_cast<pid_t>(pid)][stream] = count;
    }
    return result;
  }
  int locks_held(pid_t pid, const std::string &stream) {
    auto all = locks();
    auto it = all.find(pid);
    if (it == all.end()) return 0;
    auto s = it->second.find(stream);
    return s == it->second.end() ? 0 : s->second;
  }

  // Ends the camera now with the signal (SIGKILL simulates a crash), reaps
  // it and returns its wait status; -1 when it was not running. Unless told
  // otherwise, removes what the camera left behind: after a crash all of it,
  // after a clean end the frame memory that readers still mapped (a camera
  // restarted under the name would take it up).
  int stop(int sig = SIGTERM, bool cleanup = true) {
    if (ready_fd_ >= 0) {
      close(ready_fd_);
      ready_fd_ = -1;
    }
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; i++) {  // up to 5 s
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      usleep(10000);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    if (!hw_params_.empty()) unlink(hw_params_.c_str());
    if (cleanup) camera_sim_command({"--instance", instance_, "--cleanup"});
    return status;
  }

  int control(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> all{"--instance", instance_};
    all.insert(all.end(), args.begin(), args.end());
    return camera_sim_command(all, out);
  }

 private:
  bool wait_for(const std::string &word, milliseconds timeout) {
    if (!error_.empty()) return false;
    if (seen_.find(word + "\n") != std::string::npos) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ready_fd_ >= 0) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "camera-sim " + instance_ + " did not report '" + word + "' in time";
        return false;
      }
      pollfd p{ready_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = read(ready_fd_, buf, sizeof buf);
      if (n <= 0) {
        close(ready_fd_);
        ready_fd_ = -1;
        break;
      }
      seen_.append(buf, static_cast<size_t>(n));
      if (seen_.find(word + "\n") != std::string::npos) return true;
    }
    if (seen_.find(word + "\n") != std::string::npos) return true;
    error_ = "camera-sim " + instance_ + " ended before '" + word + "'";
    return false;
  }

  std::string instance_;
  std::string error_;
  std::string seen_;
  std::string hw_params_;
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

}  // namespace camera_test
