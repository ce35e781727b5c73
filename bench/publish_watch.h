// Times the camera's publish events: a thread that sleeps on a stream's
// newest-serial futex in the simulated camera's control area and notes, for
// each frame timestamp, when the frame became the newest one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

class publish_watch {
 public:
  // stream: index in the control area (1 is MJPEG).
  publish_watch(const std::string &instance, int stream);
  ~publish_watch();
  publish_watch(const publish_watch &) = delete;
  publish_watch &operator=(const publish_watch &) = delete;

  bool ok() const { return ctl_ != nullptr; }
  // Publish time (CLOCK_MONOTONIC, µs) of the frame stamped ts_ms; 0 when not seen.
  uint64_t published_us(uint32_t ts_ms) const;
  uint64_t missed() const { return missed_.load(); }

 private:
  struct entry {
    std::atomic<uint32_t> ts{0};
    std::atomic<uint64_t> t_us{0};
  };
  static constexpr uint32_t ENTRIES = 1u << 16;  // ms of history: a minute at any frame rate
  void run();

  void *ctl_ = nullptr;
  int stream_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> missed_{0};
  entry *table_;
  std::thread thread_;
};

uint64_t mono_us();
