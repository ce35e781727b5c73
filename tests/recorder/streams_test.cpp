// Codec ids and the video stream's parameters.
#include <gtest/gtest.h>

#include <memory>

#include "streams.h"

namespace {

// Each frame_codec maps to one AVCodecID. Both CIF variants share their base codec's id, and the
// unnamed values 8 and -1 must map to AV_CODEC_ID_NONE.
TEST(Streams, CodecIds) {
  const struct {
    frame_codec codec;
    AVCodecID id;
  } table[] = {
      {CODEC_NONE, AV_CODEC_ID_NONE},      {CODEC_G711, AV_CODEC_ID_PCM_MULAW},
      {CODEC_AAC, AV_CODEC_ID_AAC},        {CODEC_MJPEG, AV_CODEC_ID_MJPEG},
      {CODEC_MPEG4, AV_CODEC_ID_MPEG4},    {CODEC_MPEG4_CIF, AV_CODEC_ID_MPEG4},
      {CODEC_H264, AV_CODEC_ID_H264},      {CODEC_H264_CIF, AV_CODEC_ID_H264},
      {8, AV_CODEC_ID_NONE},               {-1, AV_CODEC_ID_NONE},
  };
  for (const auto &row : table)
    EXPECT_EQ(codec_av_id(row.codec), row.id) << row.codec;
}

// Lets unique_ptr free each row's context with avformat_free_context, which also frees the streams
// added to it, even when an ASSERT leaves the loop early.
struct context_deleter {
  void operator()(AVFormatContext *ctx) const { avformat_free_context(ctx); }
};

TEST(Streams, VideoStreamFromFirstFrameAndFps) {
  const struct {
    const char *format;
    AVCodecID id;
    int flags;
    AVPixelFormat pix_fmt;
  } table[] = {
      {"matroska", AV_CODEC_ID_H264, AV_CODEC_FLAG_GLOBAL_HEADER, AV_PIX_FMT_YUV420P},
      {"mp4", AV_CODEC_ID_MPEG4, AV_CODEC_FLAG_GLOBAL_HEADER, AV_PIX_FMT_YUV420P},
      {"avi", AV_CODEC_ID_MJPEG, 0, AV_PIX_FMT_YUVJ420P},
      {"mpegts", AV_CODEC_ID_H264, 0, AV_PIX_FMT_YUV420P},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.format);
    std::unique_ptr<AVFormatContext, context_deleter> ctx(avformat_alloc_context());
    // The muxer chosen by its short name decides the expected flags: the matroska and mp4 rows
    // expect AV_CODEC_FLAG_GLOBAL_HEADER, and the avi and mpegts rows expect 0.
    ctx->oformat = av_guess_format(row.format, nullptr, nullptr);
    ASSERT_NE(ctx->oformat, nullptr);
    AV_DATA av{};
    av.width = 352;
    av.height = 288;
    av.quality = 384000;
    // At 25 fps, the stream and codec time bases are both expected at 1/25 and the average frame
    // rate at 25/1. av.quality comes back as bit_rate 384000.
    opal_stream s = opal_add_video_stream(ctx.get(), row.id, &av, 25);
    EXPECT_EQ(s.st->index, 0);
    EXPECT_EQ(av_cmp_q(s.st->time_base, AVRational{1, 25}), 0);
    EXPECT_EQ(av_cmp_q(s.st->avg_frame_rate, AVRational{25, 1}), 0);
    EXPECT_EQ(av_cmp_q(s.codec->time_base, AVRational{1, 25}), 0);
    EXPECT_EQ(s.codec->flags, row.flags);
    EXPECT_EQ(s.codec->pix_fmt, row.pix_fmt);
    EXPECT_EQ(s.codec->bit_rate, 384000);
    // The muxer sees the same picture through the stream's parameters.
    EXPECT_EQ(s.st->codecpar->codec_id, row.id);
    EXPECT_EQ(s.st->codecpar->width, 352);
    EXPECT_EQ(s.st->codecpar->height, 288);
    EXPECT_EQ(s.st->codecpar->format, row.pix_fmt);
    // Opening the stream and then closing it must leave s.codec null.
    opal_open_av(&s);
    opal_close_av(&s);
    EXPECT_EQ(s.codec, nullptr);
  }
}

}  // namespace
