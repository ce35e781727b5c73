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
// without disturbing the reader; the aspect ratio those headers carry becomes
// the stream's, and for containers with global headers they become the
// stream's extradata. Fatal when none turn up in time.
void opal_set_camera_headers(opal_stream *stream, const frame_source *src);
