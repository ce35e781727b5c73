// Frame access through the camera interface library, and the stop flag.
#pragma once

#include <time.h>

#include <csignal>
#include <cstdint>

#include "codec.h"
#include "opal_interface.h"

enum {
  AVDATA_OK = 0,
  AVDATA_NOT_READY = -1,
  AVDATA_NEW_JPEG = -2,
  AVDATA_INVALID_PARAM = -100,
  AVDATA_DATA_LOSS = -102,
  AVDATA_NO_MEMORY = -103,
  AVDATA_ERROR_OPERATION = -104,
  AVDATA_INVALID_COMMAND = -200,
  // The camera service is not there (stopped, crashed, restarting) or its
  // frame semaphore has gone; it may come back.
  AVDATA_NO_CAMERA = -300,
  // A call on the camera's frame semaphore failed, when av_sem_fatal is 0.
  AVDATA_SEM_FAILED = -301,
  AVDATA_UNKNOWN_ERROR = -400,
};

// Rows of av_cmd_table, each indexed by frame_codec.
enum {
  AV_CMD_GET_NEW = 0,
  AV_CMD_GET_SERIAL = 1,
  AV_CMD_UNLOCK = 2,
  AV_CMD_LOCK = 3,
};
extern const int32_t av_cmd_table[4 * 8];

extern volatile sig_atomic_t stop_signal;
extern int av_sem;
// A failing frame-semaphore call ends the process while this is non-zero (the
// default). A program with something to finish first (the recorder's open
// file) clears it: the failure is then reported and answered with
// AVDATA_SEM_FAILED.
extern int av_sem_fatal;
// Set by the first such failure: every later frame access answers
// AVDATA_SEM_FAILED at once, as a semaphore that another reader holds would
// keep each call waiting for the whole timeout.
extern int av_sem_failed;

void on_stop_signal(int sig);

// Serials are the camera's int32 counters; step them without signed overflow.
inline int av_serial_after(int serial) { return static_cast<int>(static_cast<unsigned>(serial) + 1u); }

int av_data_cmd(int command, int serial, AV_DATA *av);
int av_get_new_serial(frame_codec codec, AV_DATA *av);
int av_get_serial(frame_codec codec, AV_DATA *av);
int av_lock_serial(frame_codec codec, int serial, AV_DATA *av);
int av_unlock_serial(frame_codec codec, int serial, AV_DATA *av);
// Asked by the two waits after each attempt that found nothing: true ends
// the wait as a stop does, with the last attempt's answer, and the caller
// tells why it ended.
typedef bool (*av_wait_watch)(void *arg);
int av_wait_first_serial(frame_codec codec, AV_DATA *av, av_wait_watch watch = nullptr,
                         void *watch_arg = nullptr);
int av_wait_serial(frame_codec codec, AV_DATA *av, av_wait_watch watch = nullptr,
                   void *watch_arg = nullptr);
const char *av_result_text(int code);

// Where a reader goes on after a lock error, given the newest serial and the
// serial it handed on last (-1: none yet in this run of the camera). A newest
// frame at or below the one handed on means that the lock asked for a frame
// not published yet: the frame after the one handed on is still the next,
// and going back would hand frames on twice. A newer one is where the stream
// goes on.
inline int av_resync_serial(int handed, int newest) {
  return handed >= 0 && newest <= handed ? av_serial_after(handed) : newest;
}

// After a lock that fails again right after a resynchronisation, a reader
// waits this long before the next: a camera that fails every lock of a
// stream costs no busy loop.
constexpr int64_t AV_RESYNC_BACKOFF_USEC = 5000;

// Monotonic clock in microseconds: waits and back-offs of the frame readers
// must not follow steps of the wall clock.
inline int64_t av_monotonic_usec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
void print_av_data(const AV_DATA *av, const uint32_t *prev_ts);
