// Which of the camera's codecs each container keeps so that players identify them.
#include <gtest/gtest.h>

#include "container_codecs.h"

namespace {

TEST(ContainerCodecs, RefusesWhatTheContainerCannotIdentify) {
  const struct {
    const char *muxer;
    AVCodecID id;
    bool kept;
  } table[] = {
      // The transport stream keeps MJPEG and G.711 as unidentified private data.
      {"mpegts", AV_CODEC_ID_MJPEG, false},
      {"mpegts", AV_CODEC_ID_PCM_MULAW, false},
      {"mpegts", AV_CODEC_ID_H264, true},
      {"mpegts", AV_CODEC_ID_MPEG4, true},
      {"mpegts", AV_CODEC_ID_AAC, true},
      // The program stream writes MJPEG as MPEG video and has no G.711.
      {"mpeg", AV_CODEC_ID_MJPEG, false},
      {"mpeg", AV_CODEC_ID_PCM_MULAW, false},
      {"mpeg", AV_CODEC_ID_H264, true},
      // Muxers with a codec list answer for themselves.
      {"mp4", AV_CODEC_ID_PCM_MULAW, false},
      {"mp4", AV_CODEC_ID_H264, true},
      {"matroska", AV_CODEC_ID_PCM_MULAW, true},
      {"matroska", AV_CODEC_ID_MJPEG, true},
      {"mov", AV_CODEC_ID_PCM_MULAW, true},
      {"avi", AV_CODEC_ID_MJPEG, true},
      {"avi", AV_CODEC_ID_PCM_MULAW, true},
      {"flv", AV_CODEC_ID_MJPEG, false},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(std::string(row.muxer) + " " + avcodec_get_name(row.id));
    const AVOutputFormat *fmt = av_guess_format(row.muxer, nullptr, nullptr);
    ASSERT_NE(fmt, nullptr);
    EXPECT_EQ(opal_container_identifies(fmt, row.id), row.kept);
  }
}

}  // namespace
