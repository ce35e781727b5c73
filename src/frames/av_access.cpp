// Frame-access calls into the camera interface library, and the stop flag.
#include "av_access.h"

#include <cerrno>
#include <cstdio>

#include "log.h"

// Row r, column c (the codec) is element r * 8 + c.
const int32_t av_cmd_table[4 * 8] = {
    // NONE G711 AAC MJPEG MPEG4 MPEG4_CIF H264 H264_CIF
    0, 13, 0, 11, 12, 21, 12, 21,  // get the newest frame
    0, 23, 0, 14, 15, 22, 15, 22,  // get the current serial
    0, 5,  0, 3,  10, 20, 10, 20,  // unlock a serial
    0, 4,  0, 1,  8,  18, 8,  18,  // lock a serial
};

volatile sig_atomic_t stop_signal = 0;
int av_sem = -1;
int av_sem_fatal = 1;
int av_sem_failed = 0;

namespace {

char av_result_buf[128];

struct av_result_row {
  int code;
  const char *text;
};

constexpr av_result_row av_results[] = {
    {AVDATA_OK, "ok"},
    {AVDATA_NOT_READY, "request data not ready"},
    {AVDATA_NEW_JPEG, "new jpeg"},
    {AVDATA_INVALID_PARAM, "invalid parameter"},
    {AVDATA_DATA_LOSS, "request data loss"},
    {AVDATA_NO_MEMORY, "not enough memory for locking frame"},
    {AVDATA_ERROR_OPERATION, "error operation"},
    {AVDATA_INVALID_COMMAND, "invalid command"},
    {AVDATA_NO_CAMERA, "no camera"},
    {AVDATA_SEM_FAILED, "frame semaphore failed"},
    {AVDATA_UNKNOWN_ERROR, "unknown error"},
};

int av_command(int row, frame_codec codec) { return av_cmd_table[row * 8 + codec]; }

// The camera's semaphore is removed with the camera: a missing or removed
// semaphore means no camera, and the next call opens the one of the camera
// that comes next. Any other failure is fatal.
bool av_sem_gone(int err) { return err == ENOENT || err == EINVAL || err == EIDRM; }

int sem_failed(const char *what) {
  log_error(av_sem_fatal ? 1 : 0, errno, "%s", what);
  av_sem_failed = 1;
  return AVDATA_SEM_FAILED;
}

}  // namespace

void on_stop_signal(int sig) { stop_signal = sig; }

int av_data_cmd(int command, int serial, AV_DATA *av) {
  if (av_sem_failed)
    return AVDATA_SEM_FAILED;
  if (av_sem < 0) {
    av_sem = avsem_init();
    if (av_sem < 0) {
      if (av_sem_gone(errno))
        return AVDATA_NO_CAMERA;
      return sem_failed("avsem_init failed");
    }
  }
  if (avsem_lock(av_sem) < 0) {
    if (av_sem_gone(errno)) {
      av_sem = -1;
      return AVDATA_NO_CAMERA;
    }
    return sem_failed("avsem_lock failed");
  }
  int result = GetAVData(command, serial, av);
  if (avsem_unlock(av_sem) < 0) {
    // Removed while held: nothing is left to give back, and the answer stands.
    if (!av_sem_gone(errno))
      return sem_failed("avsem_unlock failed");
    av_sem = -1;
  }
  return result;
}

int av_get_new_serial(frame_codec codec, AV_DATA *av) {
  return av_data_cmd(av_command(AV_CMD_GET_NEW, codec), -1, av);
}

int av_get_serial(frame_codec codec, AV_DATA *av) {
  return av_data_cmd(av_command(AV_CMD_GET_SERIAL, codec), -1, av);
}

int av_lock_serial(frame_codec codec, int serial, AV_DATA *av) {
  return av_data_cmd(av_command(AV_CMD_LOCK, codec), serial, av);
}

int av_unlock_serial(frame_codec codec, int serial, AV_DATA *av) {
  return av_data_cmd(av_command(AV_CMD_UNLOCK, codec), serial, av);
}

const char *av_result_text(int code) {
  for (const av_result_row &row : av_results)
    if (row.code == code)
      return row.text;
  snprintf(av_result_buf, sizeof av_result_buf, "%d", code);
  return av_result_buf;
}
