// The header units at the start of a camera key frame.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Copies the headers at the start of a key frame into a new padded buffer
// (av_malloc): for H.264 its SPS and PPS NAL units, each behind a four-byte
// start code; for MPEG-4 the bytes before the first VOP start code. NULL when
// there are none.
uint8_t *opal_find_stream_headers(AVCodecID id, const uint8_t *data, size_t size,
                                  size_t *headers_size);
