// Test helpers: the camera library started in this process against a camera_sim.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "opal_interface.h"

namespace camera_test {

// GetAVData command numbers per stream: newest, current serial, unlock, lock.
struct stream_cmds {
  const char *name;  // as camera-sim names the stream
  int newest, serial, unlock, lock;
};
inline constexpr stream_cmds G711{"g711", 13, 23, 5, 4};
inline constexpr stream_cmds MJPEG{"mjpeg", 11, 14, 3, 1};
inline constexpr stream_cmds MAIN{"main", 12, 15, 10, 8};
inline constexpr stream_cmds CIF{"cif", 21, 22, 20, 18};
inline constexpr stream_cmds ALL_STREAMS[] = {G711, MJPEG, MAIN, CIF};

// VexorDrvInit, polling until ready (bounded) and func_get_mem, as the
// programs start; VexorInterfaceExit at the end.
class lib_session {
 public:
  explicit lib_session(const camera_sim &cam, bool map = true) {
    cam.use_in_process();
    if (VexorDrvInit(7) != 0) return;
    started_ = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (VexorPollingMsg() < 0) {
      if (std::chrono::steady_clock::now() > deadline) return;
      usleep(10000);
    }
    ok_ = !map || func_get_mem(nullptr) == 0;
  }
  ~lib_session() {
    if (started_) VexorInterfaceExit();
  }
  lib_session(const lib_session &) = delete;
  lib_session &operator=(const lib_session &) = delete;
  bool ok() const { return ok_; }

 private:
  bool started_ = false;
  bool ok_ = false;
};

// Holds the camera's frame semaphore, as another reader of the camera does
// that is stopped in the middle of a frame-access call (lib_session open).
class sem_hold {
 public:
  sem_hold() : id_(avsem_init()) { held_ = id_ >= 0 && avsem_lock(id_) == 0; }
  ~sem_hold() {
    if (held_) avsem_unlock(id_);
  }
  sem_hold(const sem_hold &) = delete;
  sem_hold &operator=(const sem_hold &) = delete;
  bool ok() const { return held_; }

 private:
  int id_;
  bool held_ = false;
};

inline AV_DATA newest(const stream_cmds &s) {
  AV_DATA av{};
  GetAVData(s.newest, -1, &av);
  return av;
}

// Waits (bounded) until the stream's newest serial reaches at least serial.
inline bool wait_serial(const stream_cmds &s, int serial, std::chrono::milliseconds timeout =
                                                              std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (newest(s).serial < serial) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(5000);
  }
  return true;
}

// Waits (bounded) for the newest frame to be a key frame and returns its serial, or -1.
inline int wait_key_frame(const stream_cmds &s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    AV_DATA av = newest(s);
    if (av.serial >= 0 && (av.flags & 1)) return av.serial;
    usleep(2000);
  }
  return -1;
}

// Locks serial, waiting while it is not ready yet; returns the last result.
inline int lock_wait(const stream_cmds &s, int serial, AV_DATA *av) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rc;
  while ((rc = GetAVData(s.lock, serial, av)) == -1 && std::chrono::steady_clock::now() < deadline)
    usleep(2000);
  return rc;
}

// Locks count consecutive frames from first, one at a time, and appends
// their bytes.
inline bool collect_frames(const stream_cmds &s, int first, int count,
                           std::vector<std::vector<uint8_t>> &frames) {
  for (int n = 0; n < count; n++) {
    AV_DATA av{};
    if (lock_wait(s, first + n, &av) != 0) return false;
    frames.emplace_back(av.data, av.data + av.size);
    AV_DATA scratch{};
    if (GetAVData(s.unlock, first + n, &scratch) != 0) return false;
  }
  return true;
}

// The frames one after the other, as an elementary stream.
inline void write_frames(const std::string &path, const std::vector<std::vector<uint8_t>> &frames) {
  std::ofstream f(path, std::ios::binary);
  for (const auto &fr : frames)
    f.write(reinterpret_cast<const char *>(fr.data()), static_cast<std::streamsize>(fr.size()));
}

}  // namespace camera_test
