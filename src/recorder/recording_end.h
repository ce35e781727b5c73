// The one way a recording ends once its header is written.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"
#include "streams.h"

// What a recording holds from its header on; either stream may be absent.
typedef struct recording {
  AVFormatContext *ctx;
  opal_stream video;
  opal_stream audio;
  frame_source *vsrc;
  frame_source *asrc;
} recording;

// Finishes the file whatever ended the recording: writes the trailer,
// closes the codecs and the file, frees the context, then releases the
// camera's frames. A failing trailer or close is reported with FFmpeg's reason.
// Returns the exit status: 1 when `failed` (the cause reported by the caller)
// or when the file could not be finished, else 0.
int recording_end(recording *rec, bool failed);
