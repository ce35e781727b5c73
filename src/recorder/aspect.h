// The sample aspect ratio written in a camera's stream headers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

// The pixel aspect ratio in H.264 SPS (VUI) or MPEG-4 VOL headers, as
// opal_find_stream_headers gives them; 0/1 when they carry none.
AVRational opal_headers_aspect(AVCodecID id, const uint8_t *headers, size_t size);
