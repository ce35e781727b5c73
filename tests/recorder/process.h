// Runs a program as a child process with its output in files, bounded in time.
// The destructor kills and reaps a child that is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

extern char **environ;

namespace rec_test {

struct run_result {
  bool exited = false;  // by exit(), not by a signal or the time limit
  int status = -1;
  std::string out;
  std::string err;
};

using ::read_file;

class child_process {
 public:
  // argv[0] is the program's path; extra_env entries ("NAME=value") come first
  // in the environment, ahead of the inherited ones.
  child_process(const std::vector<std::string> &argv, const std::string &out_path,
                const std::string &err_path, const std::vector<std::string> &extra_env = {})
      : out_path_(out_path), err_path_(err_path) {
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (std::string &w : words)
      args.push_back(w.data());
    args.push_back(nullptr);
    std::vector<std::string> env_words = extra_env;
    std::vector<char *> env;
    for (std::string &e : env_words)
      env.push_back(e.data());
    for (char **e = environ; *e; e++)
      env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~child_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  bool started() const { return pid_ > 0 || done_; }
  const std::string &err_path() const { return err_path_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0)
      kill(pid_, sig);
  }

  // Waits for the end; past the limit the child is killed and counts as not exited.
  run_result wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !reap(false)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        reap(true);
        timed_out_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run_result r;
    r.exited = !timed_out_ && WIFEXITED(wait_status_);
    r.status = r.exited ? WEXITSTATUS(wait_status_) : -1;
    r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    return r;
  }

 private:
  bool reap(bool block) {
    int status = 0;
    pid_t r;
    do
      r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
      return false;
    wait_status_ = status;
    pid_ = -1;
    done_ = true;
    return true;
  }

  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  bool done_ = false;
  bool timed_out_ = false;
  int wait_status_ = 0;
};

// Runs a program to its end (at most limit) and returns what it did.
inline run_result run(const std::vector<std::string> &argv, const std::string &dir,
                      const std::vector<std::string> &extra_env = {},
                      std::chrono::milliseconds limit = std::chrono::milliseconds(40000)) {
  static int seq = 0;
  std::string stem = dir + "/run" + std::to_string(seq++);
  child_process p(argv, stem + ".out", stem + ".err", extra_env);
  if (!p.started())
    return {};
  return p.wait(limit);
}

}  // namespace rec_test
