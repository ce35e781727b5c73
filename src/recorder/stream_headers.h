// Global stream headers taken from the camera's own key frame, so that the
// container describes the camera's stream rather than the opened encoder's.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "frame_source.h"
#include "key_frame_headers.h"
#include "streams.h"

// Reads the stream from the reader's first serial up to its first key frame,
// without disturbing the reader; the pixel ratio those headers carry becomes
// the stream's (square pixels when they carry none). For containers with
// global headers the reading goes on to the first key frame that has them,
// they become the stream's extradata, and it is fatal when none turn up in
// time; for the others a key frame without them is no failure.
void opal_set_camera_headers(opal_stream *stream, const frame_source *src);
