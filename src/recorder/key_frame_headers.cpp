// Finds the header units at the start of a camera key frame.
#include "key_frame_headers.h"

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

// Each copied H.264 unit gets this four-byte start code, whether the key frame used three or four
// bytes.
constexpr uint8_t NAL_START[] = {0, 0, 0, 1};
constexpr int H264_NAL_SPS = 7;
constexpr int H264_NAL_PPS = 8;
constexpr uint8_t MPEG4_VOP_START = 0xB6;

// Offset of the next 00 00 01 at or after pos, or size when there is none.
size_t next_start_code(const uint8_t *data, size_t size, size_t pos) {
  for (; pos + 3 <= size; pos++)
    if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1)
      return pos;
  return size;
}

// The padding after the copy is zeroed by av_mallocz, as FFmpeg expects of input buffers.
uint8_t *padded_copy(const uint8_t *data, size_t size) {
  auto *out = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!out)
    log_error(1, ENOMEM, "%s(): no memory for stream headers", "opal_find_stream_headers");
  memcpy(out, data, size);
  return out;
}

uint8_t *h264_headers(const uint8_t *data, size_t size, size_t *headers_size) {
  // Gather SPS and PPS units, each behind a four-byte start code.
  uint8_t *out = nullptr;
  size_t out_size = 0;
  size_t pos = next_start_code(data, size, 0);
  while (pos < size) {
    size_t nal = pos + 3;
    size_t end = next_start_code(data, size, nal);
    // With no start code after it, the last unit keeps its trailing zero bytes.
    size_t nal_end = end;
    // Trailing zeros belong to the next unit's four-byte start code.
    while (nal_end > nal && data[nal_end - 1] == 0 && end < size)
      nal_end--;
    if (nal < nal_end) {
      // A unit shorter than one byte was skipped by the test above; the type is the first byte's
      // low five bits.
      int type = data[nal] & 0x1f;
      if (type == H264_NAL_SPS || type == H264_NAL_PPS) {
        size_t len = nal_end - nal;
        // The buffer grows by one unit at a time and keeps padding room; the padding after the new
        // end is zeroed again each time.
        auto *grown = static_cast<uint8_t *>(
            av_realloc(out, out_size + sizeof NAL_START + len + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!grown) {
          av_free(out);
          log_error(1, ENOMEM, "%s(): no memory for stream headers", "opal_find_stream_headers");
        }
        out = grown;
        memcpy(out + out_size, NAL_START, sizeof NAL_START);
        memcpy(out + out_size + sizeof NAL_START, data + nal, len);
        out_size += sizeof NAL_START + len;
        memset(out + out_size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
      }
    }
    pos = end;
  }
  *headers_size = out ? out_size : 0;
  return out;
}

uint8_t *mpeg4_headers(const uint8_t *data, size_t size, size_t *headers_size) {
  size_t pos = next_start_code(data, size, 0);
  // For example, 00 00 01 20 … followed by 00 00 01 B6 at offset 18 stops here with pos 18, so 18
  // header bytes are copied.
  while (pos < size && !(pos + 3 < size && data[pos + 3] == MPEG4_VOP_START))
    pos = next_start_code(data, size, pos + 3);
  // A VOP at offset 0 leaves nothing before it, and no VOP at all leaves no end for the headers;
  // both give no headers.
  if (pos == 0 || pos >= size) {
    *headers_size = 0;
    return nullptr;
  }
  *headers_size = pos;
  return padded_copy(data, pos);
}

}  // namespace

uint8_t *opal_find_stream_headers(AVCodecID id, const uint8_t *data, size_t size,
                                  size_t *headers_size) {
  *headers_size = 0;
  if (!data)
    return nullptr;
  if (id == AV_CODEC_ID_H264)
    return h264_headers(data, size, headers_size);
  if (id == AV_CODEC_ID_MPEG4)
    return mpeg4_headers(data, size, headers_size);
  return nullptr;
}
