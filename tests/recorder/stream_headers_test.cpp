// Stream headers cut out of camera key frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "stream_headers.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes headers_of(AVCodecID id, const bytes &frame) {
  size_t size = 12345;
  uint8_t *h = opal_find_stream_headers(id, frame.data(), frame.size(), &size);
  bytes out = h ? bytes(h, h + size) : bytes();
  if (!h) {
    EXPECT_EQ(size, 0u);
  }
  av_free(h);
  return out;
}

const bytes SC4 = {0, 0, 0, 1};
const bytes SC3 = {0, 0, 1};
const bytes AUD = {0x09, 0xf0};
const bytes SPS = {0x67, 0x64, 0x00, 0x1e, 0xac, 0xd9, 0x40};
const bytes PPS = {0x68, 0xeb, 0xe3, 0xcb};
const bytes SEI = {0x06, 0x05, 0x01, 0x80};
const bytes IDR = {0x65, 0x88, 0x84, 0x00, 0x21};
const bytes SLICE = {0x41, 0x9a, 0x02};

TEST(StreamHeaders, H264TakesSpsAndPpsBehindLongStartCodes) {
  const bytes want = cat({SC4, SPS, SC4, PPS});
  // The camera's key frame: delimiter, headers, SEI, then the picture.
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, cat({SC4, AUD, SC4, SPS, SC4, PPS, SC3, SEI, SC3, IDR})),
            want);
  // Short start codes and no delimiter give the same headers.
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, cat({SC3, SPS, SC3, PPS, SC3, IDR})), want);
  // A P frame carries none.
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, cat({SC4, AUD, SC4, SLICE})), bytes());
  // Headers at the very end of the buffer keep their last byte.
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, cat({SC4, SPS, SC4, PPS})), want);
}

TEST(StreamHeaders, Mpeg4TakesEverythingBeforeTheFirstVop) {
  const bytes vos = {0, 0, 1, 0xb0, 0x01};
  const bytes vo = {0, 0, 1, 0xb5, 0x89, 0x13, 0, 0, 1, 0x00};
  const bytes vol = {0, 0, 1, 0x20, 0x00, 0xc4, 0x88, 0xba};
  const bytes vop = {0, 0, 1, 0xb6, 0x10, 0x60};
  EXPECT_EQ(headers_of(AV_CODEC_ID_MPEG4, cat({vos, vo, vol, vop})), cat({vos, vo, vol}));
  // A P-VOP alone has nothing before it; no VOP at all gives nothing either.
  EXPECT_EQ(headers_of(AV_CODEC_ID_MPEG4, vop), bytes());
  EXPECT_EQ(headers_of(AV_CODEC_ID_MPEG4, cat({vos, vol})), bytes());
}

TEST(StreamHeaders, OtherCodecsAndEmptyFramesGiveNone) {
  EXPECT_EQ(headers_of(AV_CODEC_ID_MJPEG, cat({SC4, SPS})), bytes());
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, bytes()), bytes());
  EXPECT_EQ(headers_of(AV_CODEC_ID_H264, bytes{0, 0}), bytes());
}

}  // namespace
