// The recorder's reader of the camera's stream headers: the input as an H.264
// and as an MPEG-4 key frame through opal_find_stream_headers, then
// opal_headers_pixel_ratio on what that found and on the raw input.
//
// Found H.264 headers are SPS and PPS units behind four-byte start codes, so
// finding again in them gives them back unchanged; they outgrow the input by
// at most one byte a unit (a short start code made long). Found MPEG-4
// headers are a proper prefix of the input. Both are followed by zeroed
// padding, as FFmpeg wants of extradata. A ratio is 0/1, or positive and
// reduced.
#include <cstdint>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/mem.h>
}

#include "pixel_ratio.h"
#include "key_frame_headers.h"
#include "support/check.h"

namespace {

struct found_headers {
  size_t size = 0;  // before data, which the finder fills it with
  uint8_t *data = nullptr;
  found_headers(AVCodecID id, const uint8_t *in, size_t in_size)
      : data(opal_find_stream_headers(id, in, in_size, &size)) {}
  ~found_headers() { av_free(data); }
  found_headers(const found_headers &) = delete;
  found_headers &operator=(const found_headers &) = delete;
};

size_t start_codes(const uint8_t *data, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i + 3 <= size; i++)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
      n++;
  return n;
}

void check_ratio(AVRational r) {
  if (r.num == 0) {
    CHECK(r.den == 1);
    return;
  }
  CHECK(r.num > 0 && r.den > 0);
  CHECK(std::gcd(r.num, r.den) == 1);
}

void check_found(AVCodecID id, const found_headers &h) {
  if (!h.data) {
    CHECK(h.size == 0);
    return;
  }
  CHECK(h.size > 0);
  for (size_t i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
    CHECK(h.data[h.size + i] == 0);
  check_ratio(opal_headers_pixel_ratio(id, h.data, h.size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  found_headers h264(AV_CODEC_ID_H264, data, size);
  check_found(AV_CODEC_ID_H264, h264);
  if (h264.data) {
    static const uint8_t long_start[] = {0, 0, 0, 1};
    CHECK(h264.size > sizeof long_start && memcmp(h264.data, long_start, sizeof long_start) == 0);
    CHECK(h264.size <= size + start_codes(h264.data, h264.size));
    found_headers again(AV_CODEC_ID_H264, h264.data, h264.size);
    CHECK(again.size == h264.size && memcmp(again.data, h264.data, h264.size) == 0);
  }

  found_headers mpeg4(AV_CODEC_ID_MPEG4, data, size);
  check_found(AV_CODEC_ID_MPEG4, mpeg4);
  if (mpeg4.data)
    CHECK(mpeg4.size < size && memcmp(mpeg4.data, data, mpeg4.size) == 0);

  check_ratio(opal_headers_pixel_ratio(AV_CODEC_ID_H264, data, size));
  check_ratio(opal_headers_pixel_ratio(AV_CODEC_ID_MPEG4, data, size));
  return 0;
}
