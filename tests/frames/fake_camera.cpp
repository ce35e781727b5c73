/*
 * This file defines the scripted camera: one global fake_cam whose fields script the answers and
 * record what was asked. avsem_init, avsem_lock, avsem_unlock and GetAVData replace the library's
 * functions in the test executable. The semaphore fakes hand out id 7 and track whether it is
 * taken, so GetAVData can flag calls made outside it. GetAVData records each call, may raise
 * stop_signal, and then answers by command row, either from the on_* hooks or from defaults.
 * fake_camera_reset must run before each test, because it also resets the wrapper's globals.
 */
#include "fake_camera.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "frames_test_helpers.h"

fake_camera fake_cam;

void fake_camera_reset(void) {
  fake_cam = fake_camera{};
  stop_signal = 0;
  av_sem = -1;
  av_sem_fatal = 1;
  av_sem_failed = 0;
}

void fake_fill_frame(AV_DATA *av, int serial) {
  *av = AV_DATA{};
  av->serial = serial;
  // The frame is derived from the serial. For example, serial 30 gives size 1030, frame_type 1
  // (every 30th serial) and timestamp 1200; other serials get frame_type 2.
  av->size = 1000 + static_cast<uint32_t>(serial);
  av->width = 640;
  av->height = 480;
  av->quality = 1000000;
  av->flags = 1;
  av->frame_type = serial % 30 == 0 ? 1 : 2;
  av->timestamp = static_cast<uint32_t>(serial) * 40u;
}

size_t fake_camera::count_cmd(int command) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                           [&](const fake_call &c) { return c.command == command; }));
}

std::vector<int> fake_camera::serials_of(int command) const {
  std::vector<int> out;
  for (const fake_call &c : calls)
    if (c.command == command)
      out.push_back(c.serial);
  return out;
}

extern "C" int avsem_init(void) {
  fake_cam.sem_inits++;
  if (fake_cam.fail_sem_init_errno) {
    errno = fake_cam.fail_sem_init_errno;
    return -1;
  }
  return 7;
}

extern "C" int avsem_lock(int id) {
  fake_cam.sem_locks++;
  // An id other than the 7 from init fails with EINVAL unless some other errno is scripted.
  if (id != 7 || fake_cam.fail_sem_lock_errno) {
    errno = fake_cam.fail_sem_lock_errno ? fake_cam.fail_sem_lock_errno : EINVAL;
    return -1;
  }
  fake_cam.sem_taken = true;
  return 0;
}

extern "C" int avsem_unlock(int id) {
  fake_cam.sem_unlocks++;
  // sem_taken is cleared before the failure check, so a failed unlock still counts as released.
  fake_cam.sem_taken = false;
  if (id != 7 || fake_cam.fail_sem_unlock_errno) {
    errno = fake_cam.fail_sem_unlock_errno ? fake_cam.fail_sem_unlock_errno : EINVAL;
    return -1;
  }
  return 0;
}

extern "C" int GetAVData(int command, int serial, AV_DATA *av) {
  fake_camera &cam = fake_cam;
  if (!cam.sem_taken)
    cam.call_outside_sem = true;
  cam.calls.push_back({command, serial});
  // Stop rises on the call that reaches the count, and that call still gets its answer.
  if (cam.stop_after_calls && cam.calls.size() >= cam.stop_after_calls)
    stop_signal = SIGINT;

  int result = AVDATA_INVALID_COMMAND;
  switch (av_cmd_row(command)) {
    case AV_CMD_GET_NEW:
      if (cam.on_new)
        return cam.on_new(av);
      *av = AV_DATA{};
      av->serial = cam.newest;
      av->flags = cam.newest_flags;
      return 0;
    case AV_CMD_GET_SERIAL:
      if (cam.on_serial)
        return cam.on_serial(av);
      // While next_current is -1, the first current-serial answer is newest, and each later one is
      // one higher.
      if (cam.next_current < 0)
        cam.next_current = cam.newest;
      *av = AV_DATA{};
      av->serial = cam.next_current++;
      return 0;
    case AV_CMD_LOCK:
      // A failed lock neither fills the record nor counts the frame as held.
      result = cam.on_lock ? cam.on_lock(serial) : 0;
      if (result == 0) {
        fake_fill_frame(av, serial);
        cam.held.insert(serial);
        // max_held keeps the largest number of frames held at once.
        cam.max_held = std::max(cam.max_held, cam.held.size());
      }
      return result;
    case AV_CMD_UNLOCK:
      // Unlocking a serial that is not held answers AVDATA_INVALID_PARAM.
      if (cam.held.erase(serial) == 0)
        return AVDATA_INVALID_PARAM;
      // The library may write the record it is given.
      av->serial = -12345;
      av->data = nullptr;
      return 0;
    default:
      return result;
  }
}
