// A scripted camera interface library for unit tests: the test executable's
// GetAVData and avsem_* take the place of the real library's.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "av_access.h"

struct fake_call {
  int command;
  int serial;
};

struct fake_camera {
  // Answers; the defaults give a stream whose frames are all there.
  std::function<int(AV_DATA *)> on_new;
  std::function<int(AV_DATA *)> on_serial;
  std::function<int(int serial)> on_lock;  // 0 locks the frame
  int newest = 100;
  uint32_t newest_flags = 1;
  int next_current = -1;  // default current-serial answers count up from here

  // Raise the stop flag once this many GetAVData calls have been made (0: never).
  size_t stop_after_calls = 0;

  // Observations.
  std::vector<fake_call> calls;
  std::set<int> held;
  size_t max_held = 0;
  int sem_inits = 0, sem_locks = 0, sem_unlocks = 0;
  bool sem_taken = false;
  bool call_outside_sem = false;

  // Semaphore failures to script: which call fails, with what errno.
  int fail_sem_init_errno = 0, fail_sem_lock_errno = 0, fail_sem_unlock_errno = 0;

  size_t count_cmd(int command) const;
  std::vector<int> serials_of(int command) const;
};

// The one scripted camera of the test process; reset by fake_camera_reset.
extern fake_camera fake_cam;
void fake_camera_reset(void);

// Fills a record as a locked frame of the given serial.
void fake_fill_frame(AV_DATA *av, int serial);
