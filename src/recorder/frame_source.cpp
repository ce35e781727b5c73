// Per-stream frame reader: locks the next serial, then unlocks the one held before.
#include "frame_source.h"

#include <syslog.h>

#include <cstring>

#include "frames_loop.h"
#include "log.h"

namespace {

// One look for the newest serial; the caller's next pass looks again.
int resynchronise(frame_source *src) {
  if (opt_verbose > 1)
    log_append(LOG_ERR, "get new serial ... ");
  src->av.serial = -1;
  int rc = av_get_new_serial(src->codec, &src->av);
  if (rc != 0) {
    if (opt_verbose > 1)
      log_append(LOG_ERR, "failed: %s\n", av_result_text(rc));
    return rc;
  }
  if (src->av.serial < 0) {
    if (opt_verbose > 1)
      log_append(LOG_ERR, "failed: av_data->serial %d < 0\n", src->av.serial);
    return -1;
  }
  if (opt_verbose > 1)
    log_append(LOG_ERR, "%6d\n", src->av.serial);
  src->next_serial = av_resync_serial(src->last_serial, src->av.serial);
  if (src->first_serial < 0)
    src->first_serial = src->next_serial;
  return 0;
}

// The frame of next_serial is locked: the bookkeeping, then the unlock of
// the frame held before.
int take_locked(frame_source *src) {
  src->ts_delta = src->av.timestamp - src->prev_ts;
  if (opt_verbose > 2)
    log_append(LOG_ERR, "  lock serial %6d ... ok, fps: %7.3f\n", src->next_serial,
               1000.0 / static_cast<double>(src->ts_delta));
  if (opt_verbose > 4)
    print_av_data(&src->av, &src->prev_ts);
  if (src->first_ts == 0)
    src->first_ts = src->av.timestamp;
  src->prev_ts = src->av.timestamp;
  int rc = 0;
  if (src->held_serial >= 0) {
    if (opt_verbose > 3)
      log_append(LOG_ERR, "unlock serial %6d ... ", src->held_serial);
    // A scratch record, so that av keeps describing the new frame.
    AV_DATA scratch;
    memset(&scratch, 0, sizeof scratch);
    rc = av_unlock_serial(src->codec, src->held_serial, &scratch);
    src->held_serial = -1;
    if (opt_verbose > 3) {
      if (rc == 0)
        log_append(LOG_ERR, "ok\n");
      else
        log_append(LOG_ERR, "failed: %s\n", av_result_text(rc));
    }
  }
  src->held_serial = src->next_serial;
  src->last_serial = src->next_serial;
  src->next_serial = av_serial_after(src->next_serial);
  return rc;
}

}  // namespace

void frame_source_init(frame_source *src, frame_codec codec) {
  memset(src, 0, sizeof *src);
  src->codec = codec;
  src->first_serial = -1;
  src->held_serial = -1;
  src->next_serial = -1;
  src->last_serial = -1;
  src->last_pts = FRAME_SOURCE_NO_PTS;
}

int frame_source_wait_first(frame_source *src) {
  if (opt_verbose > 1)
    log_append(LOG_ERR, "wait first serial ... ");
  int rc = av_wait_first_serial(src->codec, &src->av);
  if (opt_verbose > 1)
    log_append(LOG_ERR, "%u\n", static_cast<unsigned>(src->av.serial));
  src->next_serial = rc == 0 ? src->av.serial : -1;
  if (src->first_serial < 0 && src->next_serial >= 0)
    src->first_serial = src->next_serial;
  return rc;
}

int frame_source_next(frame_source *src) {
  if (src->retry_usec != 0) {
    if (av_monotonic_usec() < src->retry_usec)
      return AVDATA_NOT_READY;
    src->retry_usec = 0;
  }
  // After a lock error the newest serial is found and locked at once; when
  // that fails as well, the stream rests for a while and the other stream
  // goes on meanwhile.
  int rc = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (src->next_serial < 0 && (rc = resynchronise(src)) != 0)
      break;
    rc = av_lock_serial(src->codec, src->next_serial, &src->av);
    if (rc == AVDATA_OK)
      return take_locked(src);
    if (rc == AVDATA_NOT_READY)
      return rc;
    if (opt_verbose > 2)
      log_append(LOG_ERR, "  lock serial %6d ... failed: %s\n", src->next_serial,
                 av_result_text(rc));
    // Nothing more can be unlocked through a camera that has gone or a
    // semaphore that fails.
    if (rc == AVDATA_NO_CAMERA || rc == AVDATA_SEM_FAILED)
      break;
    frame_source_release(src);
  }
  if (rc == AVDATA_NO_CAMERA) {
    // The library has let the camera's frames go with the camera.
    frame_source_forget(src);
  } else {
    src->retry_usec = av_monotonic_usec() + AV_RESYNC_BACKOFF_USEC;
  }
  return rc;
}

void frame_source_release(frame_source *src) {
  if (src->held_serial >= 0) {
    av_unlock_serial(src->codec, src->held_serial, &src->av);
    src->held_serial = -1;
  }
  if (src->next_serial >= 0) {
    av_unlock_serial(src->codec, src->next_serial, &src->av);
    src->next_serial = -1;
  }
}

void frame_source_forget(frame_source *src) {
  src->held_serial = -1;
  src->next_serial = -1;
  // Serials begin anew with the next camera.
  src->last_serial = -1;
}

void frame_source_close(frame_source *src) { frame_source_release(src); }
