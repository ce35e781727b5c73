// Child processes and the kernel's accounting of them, for the benchmark tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One started program; stopped (SIGTERM, then SIGKILL) and reaped when it goes out of scope.
class child_proc {
 public:
  struct options {
    std::vector<std::string> env;  // "NAME=value", added to ours
    int cpu = -1;                  // pin to this CPU; -1: no pinning
    std::string log;               // stdout and stderr go here; empty: /dev/null
    std::string out;               // stdout alone goes here (log keeps stderr)
    int pass_fd = -1;              // kept open across exec
  };
  child_proc() = default;
  child_proc(const std::vector<std::string> &argv, const options &opt);
  ~child_proc();
  child_proc(const child_proc &) = delete;
  child_proc &operator=(const child_proc &) = delete;
  child_proc(child_proc &&other) noexcept;
  child_proc &operator=(child_proc &&other) noexcept;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // Sends SIGTERM and waits up to timeout_ms, then SIGKILL. Returns the wait status.
  int stop(int timeout_ms = 3000);
  // Waits for the end; returns the wait status, or -1 on timeout (the process keeps running).
  int wait(int timeout_ms);
  // CPU seconds of the ended process, from wait4.
  double cpu_seconds() const { return cpu_; }
  long max_rss_kb() const { return maxrss_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  double cpu_ = 0;
  long maxrss_ = 0;
  bool try_reap(bool block);
};

// An owned descriptor.
class fd_handle {
 public:
  fd_handle() = default;
  explicit fd_handle(int fd) : fd_(fd) {}
  ~fd_handle();
  fd_handle(const fd_handle &) = delete;
  fd_handle &operator=(const fd_handle &) = delete;
  fd_handle(fd_handle &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  fd_handle &operator=(fd_handle &&o) noexcept;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// CPU seconds of a live single-threaded process (schedstat, else utime + stime); -1 when it is gone.
double proc_cpu_seconds(pid_t pid);
// VmHWM (peak RSS) in KiB; -1 when it is gone.
long proc_peak_rss_kb(pid_t pid);
// Voluntary plus involuntary context switches; -1 when it is gone.
long proc_ctx_switches(pid_t pid);
// Direct children of a process.
std::vector<pid_t> proc_children(pid_t pid);
// Milliseconds on CLOCK_MONOTONIC as a double.
double mono_ms();
