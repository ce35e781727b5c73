// The shape of a pixel, from the headers the camera sends with its key frames.
#include "pixel_ratio.h"

#include <vector>

namespace {

constexpr AVRational NO_RATIO = {0, 1};
// The first byte of an H.264 unit: its low five bits give the unit's type.
constexpr int H264_SEQUENCE_HEADER = 7;
// The ratio codes that mean "the ratio follows in full".
constexpr int H264_RATIO_IN_FULL = 255;
constexpr int MPEG4_RATIO_IN_FULL = 15;

// The ratios an H.264 encoder writes as the codes 1 to 16.
constexpr AVRational h264_ratios[] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// The ratios an MPEG-4 encoder writes as the codes 1 to 5.
constexpr AVRational mpeg4_ratios[] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// Reads bits most significant first; past the end it reads zeros and marks
// itself failed, so that a cut header gives no ratio.
class bit_reader {
 public:
  bit_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      v <<= 1;
      if (pos_ >= size_ * 8) {
        failed_ = true;
        continue;
      }
      v |= (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      pos_++;
    }
    return v;
  }
  // H.264 writes most numbers in a variable length: n zero bits, a one,
  // then n bits that are added to 2^n - 1.
  uint32_t number() {
    int zeros = 0;
    while (bits(1) == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return (1u << zeros) - 1 + bits(zeros);
  }
  // Signed ones map 1, 2, 3, 4 ... to 1, -1, 2, -2 ...
  int32_t signed_number() {
    uint32_t k = number();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return failed_; }
  // For a value out of its range: the header is malformed.
  void fail() { failed_ = true; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Offset of the byte after the next 00 00 01 at or after pos, or size.
size_t after_start_code(const uint8_t *data, size_t size, size_t pos) {
  for (; pos + 3 <= size; pos++)
    if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1)
      return pos + 3;
  return size;
}

// The unit's bytes without the 03 that an encoder puts after 00 00 so that
// no start code appears inside a unit.
std::vector<uint8_t> unescape(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; i++) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

// Profiles whose sequence header carries the chroma format, bit depths and
// scaling lists.
bool high_profile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(bit_reader &br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !br.failed(); j++) {
    if (next != 0) {
      // A step of the list lies within -128..127: a larger one means a broken
      // header, and would overflow the sum besides.
      int32_t delta = br.signed_number();
      if (delta < -128 || delta > 127) {
        br.fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    if (next != 0)
      last = next;
  }
}

// Walks a sequence header, from its profile on, up to the pixel ratio in its
// display information.
AVRational sequence_header_pixel_ratio(bit_reader &br) {
  uint32_t profile = br.bits(8);
  br.bits(16);     // constraints and level
  br.number();     // the header's own number
  if (high_profile(profile)) {
    uint32_t chroma_format = br.number();
    if (chroma_format == 3)  // 4:4:4
      br.bits(1);  // colour planes coded apart
    br.number();   // luma bit depth
    br.number();   // chroma bit depth
    br.bits(1);    // lossless bypass
    if (br.bits(1)) {  // scaling lists follow
      int lists = chroma_format != 3 ? 8 : 12;
      for (int i = 0; i < lists && !br.failed(); i++)
        if (br.bits(1))
          skip_scaling_list(br, i < 6 ? 16 : 64);
    }
  }
  br.number();  // size of the frame counter
  uint32_t order_kind = br.number();  // how picture order is counted
  if (order_kind == 0) {
    br.number();  // size of the order counter
  } else if (order_kind == 1) {
    br.bits(1);          // order steps always alike
    br.signed_number();  // offset of pictures no other refers to
    br.signed_number();  // offset of the bottom field
    uint32_t cycle = br.number();
    for (uint32_t i = 0; i < cycle && !br.failed(); i++)
      br.signed_number();
  }
  br.number();  // reference frames
  br.bits(1);   // gaps in the frame counter allowed
  br.number();  // width in macroblocks, less one
  br.number();  // height in macroblock rows, less one
  if (!br.bits(1))  // not frames only: fields too
    br.bits(1);     // frames adapt to fields per macroblock
  br.bits(1);       // 8x8 inference
  if (br.bits(1)) {  // cropping follows
    for (int i = 0; i < 4; i++)
      br.number();
  }
  if (!br.bits(1) || !br.bits(1))  // display information, then a pixel ratio in it
    return NO_RATIO;
  uint32_t code = br.bits(8);
  if (code == H264_RATIO_IN_FULL) {
    int num = static_cast<int>(br.bits(16));
    int den = static_cast<int>(br.bits(16));
    return AVRational{num, den};
  }
  if (code >= 1 && code <= sizeof h264_ratios / sizeof h264_ratios[0])
    return h264_ratios[code - 1];
  return NO_RATIO;
}

AVRational h264_pixel_ratio(const uint8_t *data, size_t size) {
  for (size_t unit = after_start_code(data, size, 0); unit < size;
       unit = after_start_code(data, size, unit)) {
    if ((data[unit] & 0x1f) != H264_SEQUENCE_HEADER)
      continue;
    size_t end = after_start_code(data, size, unit);
    end = end < size ? end - 3 : size;
    std::vector<uint8_t> body = unescape(data + unit + 1, end - unit - 1);
    bit_reader br(body.data(), body.size());
    AVRational ratio = sequence_header_pixel_ratio(br);
    return br.failed() ? NO_RATIO : ratio;
  }
  return NO_RATIO;
}

AVRational mpeg4_pixel_ratio(const uint8_t *data, size_t size) {
  for (size_t code = after_start_code(data, size, 0); code < size;
       code = after_start_code(data, size, code)) {
    // The header that describes the picture starts with 0x20 to 0x2f.
    if ((data[code] & 0xf0) != 0x20)
      continue;
    bit_reader br(data + code + 1, size - code - 1);
    br.bits(1);  // random access
    br.bits(8);  // object type
    if (br.bits(1))  // version and priority follow
      br.bits(7);
    uint32_t info = br.bits(4);
    AVRational ratio = NO_RATIO;
    if (info == MPEG4_RATIO_IN_FULL) {
      int num = static_cast<int>(br.bits(8));
      int den = static_cast<int>(br.bits(8));
      ratio = AVRational{num, den};
    } else if (info >= 1 && info <= sizeof mpeg4_ratios / sizeof mpeg4_ratios[0]) {
      ratio = mpeg4_ratios[info - 1];
    }
    return br.failed() ? NO_RATIO : ratio;
  }
  return NO_RATIO;
}

}  // namespace

AVRational opal_headers_pixel_ratio(AVCodecID id, const uint8_t *headers, size_t size) {
  AVRational ratio = NO_RATIO;
  if (headers && id == AV_CODEC_ID_H264)
    ratio = h264_pixel_ratio(headers, size);
  else if (headers && id == AV_CODEC_ID_MPEG4)
    ratio = mpeg4_pixel_ratio(headers, size);
  if (ratio.num <= 0 || ratio.den <= 0)
    return NO_RATIO;
  av_reduce(&ratio.num, &ratio.den, ratio.num, ratio.den, 1 << 16);
  return ratio;
}
