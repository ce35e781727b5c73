// Tells when the camera has gone away during a recording.
#pragma once

#include <cstdint>

struct camera_watch {
  int64_t last_frame_usec;  // monotonic time of the last pass that got a frame
  char cause[64];           // why the recording ends, once camera_watch_lost said so
};

// Starts watching, as if a frame had just come.
void camera_watch_start(camera_watch *w);

// Called after each pass of the recording loop with whether a reader got a
// frame and the readers' results. True when the camera is gone: a reader
// answered "no camera", or no stream has given a new frame for 10 s; the
// cause is then in w->cause.
bool camera_watch_lost(camera_watch *w, bool got_frame, int video_rc, int audio_rc);
