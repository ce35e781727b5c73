// Runs a program as a real child process with its output in files; the
// child is killed and reaped whatever happens to the test.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exec_argv.h"
#include "test_files.h"

struct proc_result {
  bool exited = false;  // ended through exit, not a signal or the time limit
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

class child_proc {
 public:
  child_proc() = default;
  child_proc(const child_proc &) = delete;
  child_proc &operator=(const child_proc &) = delete;
  ~child_proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // argv[0] is the program's path; env holds "NAME=VALUE" words added to the
  // environment; standard input is /dev/null, output and error go to the two files.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &out_path, const std::string &err_path) {
    out_path_ = out_path;
    err_path_ = err_path;
    std::vector<char *> args = exec_argv(argv);
    pid_ = fork();
    if (pid_ < 0)
      return false;
    if (pid_ == 0) {
      FILE *i = freopen("/dev/null", "r", stdin);
      FILE *o = freopen(out_path.c_str(), "w", stdout);
      FILE *e = freopen(err_path.c_str(), "w", stderr);
      if (!i || !o || !e)
        _exit(127);
      for (const std::string &kv : env)
        putenv(const_cast<char *>(kv.c_str()));
      if (in_child) {
        int rc = in_child();
        if (rc != 0)
          _exit(rc);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Runs in the child just before the program starts (a mount namespace, say);
  // a non-zero result ends the child at once with that status.
  std::function<int()> in_child;

  pid_t pid() const { return pid_; }
  const std::string &err_path() const { return err_path_; }
  void send(int sig) const {
    if (pid_ > 0)
      kill(pid_, sig);
  }

  // Waits for the end, killing the child when the time runs out.
  proc_result wait(int timeout_ms) {
    proc_result r;
    if (pid_ <= 0)
      return r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    pid_t got;
    while ((got = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (got == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      st = -1;
    }
    pid_ = -1;
    if (st != -1 && WIFEXITED(st)) {
      r.exited = true;
      r.status = WEXITSTATUS(st);
    } else if (st != -1 && WIFSIGNALED(st)) {
      r.signal = WTERMSIG(st);
    }
    r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// Runs the program to its end in dir and returns what it did.
inline proc_result run_program(const temp_dir &dir, const std::vector<std::string> &argv,
                               const std::vector<std::string> &env = {}, int timeout_ms = 20000) {
  child_proc p;
  if (!p.start(argv, env, dir.file("stdout"), dir.file("stderr")))
    return {};
  return p.wait(timeout_ms);
}
