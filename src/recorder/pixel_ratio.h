// The shape of a pixel that a camera's stream headers carry.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

// The pixel ratio that H.264 or MPEG-4 stream headers carry, as
// opal_find_stream_headers gives them; 0/1 when they carry none.
AVRational opal_headers_pixel_ratio(AVCodecID id, const uint8_t *headers, size_t size);
