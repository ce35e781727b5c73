// Soak support: run length and seed from the environment, seeded randomness,
// a thread that keeps injecting camera faults, and process figures from /proc.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"
#include "httpd_env.h"

namespace soak {

using std::chrono::milliseconds;
using std::chrono::seconds;

// SOAK_SECONDS: length of the main run; SOAK_SEED: replays a run;
// SOAK_CLIENTS: concurrent HTTP clients.
struct config {
  int seconds = 40;
  int clients = 16;
  uint64_t seed = 0;
};

inline long env_number(const char *name, long fallback, long lo, long hi) {
  const char *v = getenv(name);
  if (!v || !*v)
    return fallback;
  char *end;
  long n = strtol(v, &end, 10);
  if (*end || n < lo || n > hi) {
    fprintf(stderr, "soak: ignoring %s=%s (allowed %ld..%ld)\n", name, v, lo, hi);
    return fallback;
  }
  return n;
}

inline const config &settings() {
  static const config c = [] {
    config s;
    s.seconds = static_cast<int>(env_number("SOAK_SECONDS", s.seconds, 5, 7 * 24 * 3600));
    s.clients = static_cast<int>(env_number("SOAK_CLIENTS", s.clients, 1, 500));
    const char *seed = getenv("SOAK_SEED");
    s.seed = seed && *seed ? strtoull(seed, nullptr, 10) : std::random_device{}();
    return s;
  }();
  return c;
}

// The seed of one test: the run's seed mixed with the test's own number, so
// that the tests of one run differ but each replays from SOAK_SEED.
inline uint64_t test_seed(uint64_t salt) {
  uint64_t z = settings().seed + 0x9e3779b97f4a7c15ull * (salt + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline void announce(const char *test) {
  const config &c = settings();
  printf("[soak] %s: SOAK_SEED=%llu SOAK_SECONDS=%d SOAK_CLIENTS=%d\n", test,
         static_cast<unsigned long long>(c.seed), c.seconds, c.clients);
  fflush(stdout);
}

struct rng {
  std::mt19937_64 gen;
  explicit rng(uint64_t seed) : gen(seed) {}
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  bool chance(double p) { return std::bernoulli_distribution(p)(gen); }
  template <class T>
  const T &pick(const std::vector<T> &v) {
    return v[static_cast<size_t>(between(0, static_cast<int>(v.size()) - 1))];
  }
};

// Descriptors and anonymous memory of a process. Anonymous memory, not the
// whole resident size: the camera's frame memory is shared and counts in
// VmRSS as more of its pages get read.
struct proc_figures {
  int fds = -1;
  long rss_anon_kb = -1;
  long data_kb = -1;
};

inline proc_figures figures_of(pid_t pid) {
  return {httpd_env::count_fds(pid), httpd_env::memory_kb(pid, "RssAnon:"), httpd_env::memory_kb(pid, "VmData:")};
}

inline std::string describe(const proc_figures &f) {
  return "fds " + std::to_string(f.fds) + ", RssAnon " + std::to_string(f.rss_anon_kb) + " kB, VmData " +
         std::to_string(f.data_kb) + " kB";
}

// Waits until pid holds no connection, counting those not yet accepted, and
// no more than `idle` descriptors, or the timeout; the count at the end. A
// started connection whose client has gone closes at the first frame write
// that fails (its reads stop at the request, so that a half-closed client
// keeps its stream), which for a stream waiting for its next key frame can
// take a while; a peer that went silent goes at the 30 s inactivity timeout.
inline int fds_down_to(pid_t pid, int idle, int timeout_ms = 40000) {
  return httpd_env::settled_fd_count(pid, 0, idle, timeout_ms);
}

// pid's descriptor count at rest: the least of a few counts. A reader of the
// camera opens a file of the camera's process for a moment now and then.
inline int resting_fds(pid_t pid) {
  int least = httpd_env::count_fds(pid);
  for (int i = 0; i < 4; i++) {
    httpd_env::sleep_ms(10);
    least = std::min(least, httpd_env::count_fds(pid));
  }
  return least;
}

// Keeps answering locks of the given camera streams with errors and losing
// their frames, at random moments, until stopped or destroyed.
class fault_injector {
 public:
  fault_injector(camera_test::camera_sim &cam, std::vector<std::string> streams, uint64_t seed)
      : cam_(cam), streams_(std::move(streams)), rng_(seed), thread_([this] { run(); }) {}
  ~fault_injector() { stop(); }
  fault_injector(const fault_injector &) = delete;
  fault_injector &operator=(const fault_injector &) = delete;

  void stop() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

  int lock_errors = 0;  // injections made (each of 1-4 locks)
  int drops = 0;        // drops made (each of 1-8 frames)
  int failed = 0;       // control commands that did not succeed

  std::string summary() const {
    return "lock-error injections " + std::to_string(lock_errors) + ", frame drops " + std::to_string(drops) +
           ", failed commands " + std::to_string(failed);
  }

 private:
  void run() {
    // Not ready (retried), data loss, no memory, error operation, unknown.
    const std::vector<int> codes{-1, -102, -103, -104, -400};
    std::unique_lock<std::mutex> l(m_);
    while (!cv_.wait_for(l, milliseconds(rng_.between(100, 700)), [this] { return stopping_; })) {
      const std::string &stream = rng_.pick(streams_);
      int rc;
      if (rng_.chance(0.5)) {
        rc = cam_.inject_lock_error(stream, rng_.between(1, 4), rng_.pick(codes));
        lock_errors++;
      } else {
        rc = cam_.drop(stream, rng_.between(1, 8));
        drops++;
      }
      failed += rc != 0;
    }
  }

  camera_test::camera_sim &cam_;
  std::vector<std::string> streams_;
  rng rng_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Total frames that pid holds locked in the camera, over all streams.
inline int locks_of(camera_test::camera_sim &cam, pid_t pid) {
  auto all = cam.locks();
  int n = 0;
  for (const auto &[stream, count] : all[pid])
    n += count;
  return n;
}

}  // namespace soak
