/*
 * Starts the benchmark programs as child processes with a chosen environment, CPU and output
 * files, stops and reaps them, and reads the kernel's per-process figures from /proc. A child_proc
 * owns one process from fork to reap. Its stop and its destructor signal the child's whole process
 * group. try_reap records the status, CPU time and peak RSS from wait4 once, after which running()
 * is false. fd_handle closes the one descriptor it holds. The /proc readers work on live processes
 * and return -1 once the process is gone, whereas child_proc's own figures exist only after the
 * reap.
 */
#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

child_proc::child_proc(const std::vector<std::string> &argv, const options &opt) {
  // argv and envp are built before fork, because allocating memory in the child of a parent that
  // may have threads is not async-signal-safe.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char **e = environ; *e; e++) envs.emplace_back(*e);
  // Added entries go after the inherited ones, so a name given in both appears twice in envp.
  for (const std::string &e : opt.env) envs.push_back(e);
  std::vector<char *> envp;
  for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  // Right after fork the child makes itself the leader of a new process group, which lets stop
  // reach it and its own children with kill(-pid).
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  // The parent keeps only the pid; if exec fails, the child's exit status 127 shows up at the
  // reap.
  if (pid_ > 0) return;

  // Child: only async-signal-safe work from here to exec.
  setpgid(0, 0);
  if (opt.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(opt.cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  // log receives stderr, and stdout too unless out is set; a log that cannot be opened falls back
  // to /dev/null.
  int logfd = opt.log.empty() ? devnull : open(opt.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (logfd < 0) logfd = devnull;
  int outfd = opt.out.empty() ? logfd : open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (outfd < 0) outfd = devnull;
  dup2(outfd, 1);
  dup2(logfd, 2);
  // Closes descriptors 3 to 1023 except pass_fd, so the child inherits none of the harness's pipes
  // or sockets; pass_fd keeps its number across exec.
  for (int fd = 3; fd < 1024; fd++)
    if (fd != opt.pass_fd) close(fd);
  execve(args[0], args.data(), envp.data());
  // _exit rather than exit, so the child neither flushes the parent's stdio buffers nor runs
  // destructors.
  _exit(127);
}

child_proc::~child_proc() {
  if (running()) stop(2000);
}

// The moved-from object gets pid -1, so its destructor neither signals nor waits.
child_proc::child_proc(child_proc &&o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_), cpu_(o.cpu_), maxrss_(o.maxrss_) {
  o.pid_ = -1;
}

child_proc &child_proc::operator=(child_proc &&o) noexcept {
  if (this != &o) {
    // Assigning over a live process first stops it, with a grace of 2 s.
    if (running()) stop(2000);
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    cpu_ = o.cpu_;
    maxrss_ = o.maxrss_;
    o.pid_ = -1;
  }
  return *this;
}

bool child_proc::try_reap(bool block) {
  // An empty or already reaped object counts as reaped, so wait and stop return at once for it.
  if (pid_ <= 0 || reaped_) return true;
  int st;
  rusage ru{};
  pid_t r = wait4(pid_, &st, block ? 0 : WNOHANG, &ru);
  // With WNOHANG a result of 0 means the child is still running.
  if (r != pid_) return false;
  reaped_ = true;
  status_ = st;
  // User plus system time; the two microsecond parts may add up to more than 1e6, which the
  // division by 1e6 turns into whole seconds.
  cpu_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  maxrss_ = ru.ru_maxrss;
  return true;
}

int child_proc::wait(int timeout_ms) {
  // Polls every 5 ms instead of blocking, so the timeout holds; a timeout of 0 gives a single
  // check.
  const double until = mono_ms() + timeout_ms;
  while (!try_reap(false)) {
    if (mono_ms() >= until) return -1;
    usleep(5000);
  }
  return status_;
}

int child_proc::stop(int timeout_ms) {
  if (!running()) return status_;
  // The whole process group: a forked server child that has no client does
  // not watch its parent and would outlive it.
  kill(-pid_, SIGTERM);
  // Escalates to SIGKILL only when the process is still unreaped after the timeout; the final reap
  // blocks.
  if (wait(timeout_ms) == -1 && running()) {
    kill(-pid_, SIGKILL);  // its own process group: a forked server child goes too
    kill(pid_, SIGKILL);
    try_reap(true);
  }
  return status_;
}

fd_handle::~fd_handle() { reset(); }

fd_handle &fd_handle::operator=(fd_handle &&o) noexcept {
  // reset closes the descriptor held so far before taking the other's.
  if (this != &o) reset(o.release());
  return *this;
}

void fd_handle::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

double proc_cpu_seconds(pid_t pid) {
  char path[64];
  // schedstat counts nanoseconds; stat only clock ticks, too coarse for a few seconds of a light load.
  snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
  {
    std::ifstream s(path);
    unsigned long long ns = 0;
    // The first field of schedstat is the run time in nanoseconds; a 0 or an unreadable file falls
    // through to stat.
    if (s >> ns && ns > 0) return static_cast<double>(ns) / 1e9;
  }
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'; the +2 skips ") ".
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Converts ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long proc_peak_rss_kb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long proc_ctx_switches(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream f(path);
  std::string line;
  long sum = 0;
  bool found = false;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      // Both counters are added; found stays false only when neither line was read, and that is
      // returned as -1.
      sum += std::atol(line.c_str() + line.find(':') + 1);
      found = true;
    }
  }
  return found ? sum : -1;
}

std::vector<pid_t> proc_children(pid_t pid) {
  std::vector<pid_t> kids;
  char path[96];
  // Lists the children of the main thread only, read once; children forked later are not seen.
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(pid));
  std::ifstream f(path);
  pid_t k;
  while (f >> k) kids.push_back(k);
  return kids;
}

double mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
