// Tells when the camera has gone away during a recording.
#include "camera_watch.h"

#include <cstdio>

#include "av_access.h"

namespace {

constexpr int SILENT_SECONDS = 10;

}  // namespace

void camera_watch_start(camera_watch *w) {
  w->last_frame_usec = av_monotonic_usec();
  w->cause[0] = '\0';
}

bool camera_watch_lost(camera_watch *w, bool got_frame, int video_rc, int audio_rc) {
  // A "no camera" answer is checked before the clock or got_frame, so it ends the recording even
  // on a pass where the other stream did get a frame.
  if (video_rc == AVDATA_NO_CAMERA || audio_rc == AVDATA_NO_CAMERA) {
    snprintf(w->cause, sizeof w->cause, "%s", av_result_text(AVDATA_NO_CAMERA));
    return true;
  }
  int64_t now = av_monotonic_usec();
  if (got_frame) {
    w->last_frame_usec = now;
    return false;
  }
  // At exactly 10 000 000 µs of silence the camera still counts as present; one microsecond more
  // ends the recording.
  if (now - w->last_frame_usec <= SILENT_SECONDS * int64_t{1000000})
    return false;
  snprintf(w->cause, sizeof w->cause, "no new frame for %d s", SILENT_SECONDS);
  return true;
}
