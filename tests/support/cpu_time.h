// The processor time that processes use over a stretch of a test.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

// Processor time pid has used so far, in nanoseconds: the scheduler's own
// count, or the clock ticks of /proc/PID/stat where it keeps none; -1 when
// the process is gone.
inline long long cpu_time_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string sched = read_file(dir + "/schedstat");
  if (!sched.empty())
    return std::stoll(sched);
  std::string stat = read_file(dir + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos)
    return -1;
  // After the name: state and eleven fields, then utime and stime.
  size_t at = p + 2;
  for (int field = 0; field < 12 && at != std::string::npos; field++)
    at = stat.find(' ', at) + 1;
  char *end;
  long long utime = std::strtoll(stat.c_str() + at, &end, 10);
  long long stime = std::strtoll(end, nullptr, 10);
  return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// Share of one processor that the processes together used between start()
// and share(): 0.05 is 5 % of a core.
class cpu_share {
 public:
  explicit cpu_share(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
  void start() {
    begin_ns_ = total();
    begin_ = std::chrono::steady_clock::now();
  }
  double share() const {
    auto wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin_).count();
    return static_cast<double>(total() - begin_ns_) / wall;
  }

 private:
  long long total() const {
    long long sum = 0;
    for (pid_t pid : pids_)
      sum += cpu_time_ns(pid);
    return sum;
  }
  std::vector<pid_t> pids_;
  long long begin_ns_ = 0;
  std::chrono::steady_clock::time_point begin_;
};
