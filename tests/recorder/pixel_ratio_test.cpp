// The pixel ratio that real encoders write into H.264 and MPEG-4 headers,
// read back from the headers of their first key frame.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "pixel_ratio.h"
#include "stream_headers.h"

namespace {

template <typename T, void (*release)(T **)>
struct av_owner {
  void operator()(T *p) const { release(&p); }
};
template <typename T, void (*release)(T **)>
using av_ptr = std::unique_ptr<T, av_owner<T, release>>;

// The first key frame of a grey picture, encoded with the pixel ratio.
std::vector<uint8_t> key_frame(const char *encoder, AVRational sar, const char *x264_params) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
  if (!codec)
    return {};
  av_ptr<AVCodecContext, avcodec_free_context> c(avcodec_alloc_context3(codec));
  c->width = 176;
  c->height = 144;
  c->time_base = AVRational{1, 25};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->sample_aspect_ratio = sar;
  c->max_b_frames = 0;
  if (x264_params)
    av_opt_set(c->priv_data, "x264-params", x264_params, 0);
  if (avcodec_open2(c.get(), codec, nullptr) < 0)
    return {};
  av_ptr<AVFrame, av_frame_free> f(av_frame_alloc());
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  if (av_frame_get_buffer(f.get(), 0) < 0)
    return {};
  for (int plane = 0; plane < 3; plane++)
    memset(f->data[plane], 128, static_cast<size_t>(f->linesize[plane]) * (plane ? 72 : 144));
  f->pts = 0;
  av_ptr<AVPacket, av_packet_free> pkt(av_packet_alloc());
  if (avcodec_send_frame(c.get(), f.get()) < 0 || avcodec_send_frame(c.get(), nullptr) < 0 ||
      avcodec_receive_packet(c.get(), pkt.get()) < 0)
    return {};
  return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
}

std::string text(AVRational r) { return std::to_string(r.num) + ":" + std::to_string(r.den); }

TEST(PixelRatio, FromTheHeadersOfEncodedKeyFrames) {
  const struct {
    const char *encoder;
    AVCodecID id;
    AVRational sar;
    const char *x264_params;
    const char *carried;  // the ratio in the headers; 0:1 for none
  } cases[] = {
      {"libx264", AV_CODEC_ID_H264, {0, 1}, nullptr, "0:1"},
      {"libx264", AV_CODEC_ID_H264, {1, 1}, nullptr, "1:1"},
      {"libx264", AV_CODEC_ID_H264, {16, 11}, nullptr, "16:11"},
      // None of the ratios H.264 writes as a code: written in full.
      {"libx264", AV_CODEC_ID_H264, {7, 5}, nullptr, "7:5"},
      // Scaling matrices and the baseline profile move the ratio's bits.
      {"libx264", AV_CODEC_ID_H264, {12, 11}, "cqm=jvt", "12:11"},
      {"libx264", AV_CODEC_ID_H264, {40, 33}, "profile=baseline:cabac=0", "40:33"},
      {"libx264", AV_CODEC_ID_H264, {4, 3}, "frame-cropping=0:crop-rect=0,0,0,8", "4:3"},
      {"mpeg4", AV_CODEC_ID_MPEG4, {0, 1}, nullptr, "1:1"},
      {"mpeg4", AV_CODEC_ID_MPEG4, {12, 11}, nullptr, "12:11"},
      {"mpeg4", AV_CODEC_ID_MPEG4, {3, 2}, nullptr, "3:2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + text(c.sar) + " " +
                 (c.x264_params ? c.x264_params : ""));
    std::vector<uint8_t> frame = key_frame(c.encoder, c.sar, c.x264_params);
    ASSERT_FALSE(frame.empty());
    size_t size = 0;
    uint8_t *headers = opal_find_stream_headers(c.id, frame.data(), frame.size(), &size);
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(text(opal_headers_pixel_ratio(c.id, headers, size)), c.carried);
    // A header cut short gives no ratio rather than a wrong one.
    EXPECT_EQ(text(opal_headers_pixel_ratio(c.id, headers, c.id == AV_CODEC_ID_H264 ? 9 : 6)), "0:1");
    av_free(headers);
  }
}

// An H.264 unit written field by field, as a camera could send it.
class unit_writer {
 public:
  void bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, bit_++) {
      if (bit_ % 8 == 0)
        body_.push_back(0);
      body_.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - bit_ % 8));
    }
  }
  // n zero bits, then v + 1 in n + 1 bits.
  void number(uint64_t v) {
    int n = std::bit_width(v + 1);
    bits(0, n - 1);
    bits(v + 1, n);
  }
  void signed_number(int64_t v) {
    number(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v));
  }
  // Behind a start code, with the closing one bit, and a 03 wherever two
  // zero bytes would otherwise be followed by a byte up to 03.
  std::vector<uint8_t> behind_start_code() {
    bits(1, 1);
    std::vector<uint8_t> out = {0, 0, 0, 1};
    int zeros = 0;
    for (uint8_t b : body_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<uint8_t> body_;
  int bit_ = 0;
};

// A high profile sequence header whose first scaling list starts with the
// step, and whose display information gives 12:11.
std::vector<uint8_t> sequence_header_with_scaling_step(int64_t step) {
  unit_writer w;
  w.bits(0x67, 8);        // a sequence header
  w.bits(100, 8);         // profile: high
  w.bits(0, 8);           // constraints
  w.bits(30, 8);          // level 3
  w.number(0);            // the header's own number
  w.number(1);            // chroma format: 4:2:0
  w.number(0);            // luma bit depth: 8
  w.number(0);            // chroma bit depth: 8
  w.bits(0, 1);           // no lossless bypass
  w.bits(1, 1);           // scaling lists follow
  w.bits(1, 1);           // the first of 8 lists is present
  w.signed_number(step);
  for (int j = 1; j < 16; j++)
    w.signed_number(0);
  w.bits(0, 7);           // the other lists are not
  w.number(0);            // size of the frame counter
  w.number(0);            // picture order counted in full
  w.number(0);            // size of the order counter
  w.number(1);            // one reference frame
  w.bits(0, 1);           // no gaps in the frame counter
  w.number(10);           // 11 macroblocks wide
  w.number(8);            // 9 macroblock rows high
  w.bits(1, 1);           // frames only
  w.bits(1, 1);           // 8x8 inference
  w.bits(0, 1);           // no cropping
  w.bits(1, 1);           // display information follows
  w.bits(1, 1);           // with a pixel ratio
  w.bits(2, 8);           // ratio code 2: 12:11
  return w.behind_start_code();
}

TEST(PixelRatio, ScalingListStepOutsideItsRangeGivesNoRatio) {
  const struct {
    int64_t step;
    const char *carried;
  } cases[] = {
      {127, "12:11"},
      {-128, "12:11"},
      {128, "0:1"},
      {-129, "0:1"},
      // The largest that the reader takes: they overflowed the list's sum.
      {INT32_MAX, "0:1"},
      {-INT32_MAX, "0:1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<uint8_t> header = sequence_header_with_scaling_step(c.step);
    EXPECT_EQ(text(opal_headers_pixel_ratio(AV_CODEC_ID_H264, header.data(), header.size())), c.carried);
  }
}

TEST(PixelRatio, NoRatioWithoutHeaders) {
  // An H.264 picture header alone: the ratio is in the sequence header.
  const uint8_t picture_only[] = {0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
  EXPECT_EQ(text(opal_headers_pixel_ratio(AV_CODEC_ID_H264, picture_only, sizeof picture_only)), "0:1");
  EXPECT_EQ(text(opal_headers_pixel_ratio(AV_CODEC_ID_H264, nullptr, 0)), "0:1");
  EXPECT_EQ(text(opal_headers_pixel_ratio(AV_CODEC_ID_MJPEG, picture_only, sizeof picture_only)), "0:1");
}

}  // namespace
