// The stream-headers step against a scripted camera whose key frames carry no
// stream headers, as a camera may send them when it does not repeat them.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "fake_camera.h"
#include "frame_source.h"
#include "stream_headers.h"
#include "streams.h"

namespace {

// Only a container with global headers needs the camera's: for the others the
// step ends at the first key frame, with square pixels, and leaves the
// recording's reader where it was.
TEST(HeadersStep, KeyFramesWithoutHeadersAreNoFailureWithoutGlobalHeaders) {
  for (const char *format : {"mpegts", "avi", "mpeg"}) {
    SCOPED_TRACE(format);
    fake_camera_reset();
    // The newest frame describes the picture; P frames up to 120, the first key frame.
    fake_cam.on_new = [](AV_DATA *av) {
      fake_fill_frame(av, 100);
      return 0;
    };
    AVFormatContext *ctx = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&ctx, nullptr, format, nullptr), 0);
    ASSERT_FALSE(ctx->oformat->flags & AVFMT_GLOBALHEADER);
    frame_source src;
    frame_source_init(&src, CODEC_H264);
    ASSERT_EQ(frame_source_wait_first(&src), 0);
    opal_stream video = opal_add_video_stream(ctx, AV_CODEC_ID_H264, &src.av, 30);
    opal_open_av(&video);

    opal_set_camera_headers(&video, &src);
    std::vector<int> locked = fake_cam.serials_of(av_cmd_table[AV_CMD_LOCK * 8 + CODEC_H264]);
    ASSERT_FALSE(locked.empty());
    EXPECT_EQ(locked.front(), 100);
    EXPECT_EQ(locked.back(), 120);
    EXPECT_TRUE(fake_cam.held.empty());
    EXPECT_EQ(src.next_serial, 100);
    EXPECT_EQ(av_cmp_q(video.st->sample_aspect_ratio, AVRational{1, 1}), 0);
    EXPECT_EQ(video.st->codecpar->extradata_size, 0);

    opal_close_av(&video);
    avformat_free_context(ctx);
  }
}

}  // namespace
