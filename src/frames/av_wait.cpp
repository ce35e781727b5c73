// Waits for a stream's first serial and for its current serial.
#include <unistd.h>

#include "av_access.h"

int av_wait_first_serial(frame_codec codec, AV_DATA *av, av_wait_watch watch, void *watch_arg) {
  av->serial = -1;
  int result = 0;
  while (stop_signal == 0) {
    result = av_get_new_serial(codec, av);
    // A stream codec can only be started where the camera says a key frame is.
    if (result == AVDATA_OK && av->serial >= 0 && (!codec_is_stream(codec) || (av->flags & 1)))
      return 0;
    // Other errors pass; a camera that is not there is the caller's to wait for or not.
    if (result == AVDATA_NO_CAMERA)
      return result;
    usleep(10000);
    if (watch && watch(watch_arg))
      return result;
  }
  return result;
}

int av_wait_serial(frame_codec codec, AV_DATA *av, av_wait_watch watch, void *watch_arg) {
  int result = 0;
  // No sleep here: the library paces its answers to this query.
  while (stop_signal == 0) {
    result = av_get_serial(codec, av);
    if (result != AVDATA_NOT_READY)
      return result;
    if (watch && watch(watch_arg))
      return result;
  }
  return result;
}
