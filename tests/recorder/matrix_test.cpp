// Every video stream of the camera in every container, with and without audio.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <tuple>

#include "recording.h"

namespace {

using rec_test::to_double;
using rec_test::to_int;

struct video_kind {
  const char *name;        // command-line codec name
  const char *ffmpeg;      // codec name ffprobe reports
  const char *label;       // codec name in the recorder's messages
  int width, height;
};

const video_kind videos[] = {
    {"mjpeg", "mjpeg", "MJPEG", 640, 480},         {"mpeg4", "mpeg4", "MPEG4", 640, 480},
    {"mpeg4_cif", "mpeg4", "MPEG4_CIF", 352, 288}, {"h264", "h264", "H264", 640, 480},
    {"h264_cif", "h264", "H264_CIF", 352, 288},
};

void PrintTo(const video_kind &v, std::ostream *os) { *os << v.name; }

// Containers with global headers must carry the camera's own stream headers,
// the ones its key frames repeat in-band, not an encoder's of our own.
void expect_camera_headers(const std::string &out, const std::string &codec) {
  if (codec == "mjpeg")
    return;
  temp_dir scratch;
  rec_test::stream_data d = rec_test::read_stream_data(out, 0, scratch.path());
  ASSERT_FALSE(d.first_packet.empty());
  if (codec == "mpeg4") {
    // The decoder configuration is the headers that open the key frame.
    EXPECT_TRUE(rec_test::contains(d.first_packet, d.extradata));
    return;
  }
  // avcC: version 1, then the first SPS behind its 16-bit length at offset 6.
  ASSERT_GT(d.extradata.size(), 8u);
  EXPECT_EQ(d.extradata[0], 1);
  size_t sps_size = static_cast<size_t>(d.extradata[6] << 8 | d.extradata[7]);
  ASSERT_GE(d.extradata.size(), 8 + sps_size);
  std::vector<uint8_t> sps(d.extradata.begin() + 8, d.extradata.begin() + 8 + sps_size);
  EXPECT_TRUE(rec_test::contains(d.first_packet, sps));
}

using matrix_case = std::tuple<video_kind, std::string, bool>;

class RecorderMatrix : public rec_test::recording_test,
                       public ::testing::WithParamInterface<matrix_case> {};

TEST_P(RecorderMatrix, RecordsAPlayableFile) {
  const auto &[video, ext, with_audio] = GetParam();
  start_camera(rec_test::camera_options(video.name));
  const std::string out = file(std::string("out.") + ext);
  std::vector<std::string> args{"-duration", "1", "--", out, video.name};
  if (with_audio)
    args.push_back("g711");
  proc_result r = record(args);
  ASSERT_TRUE(r.exited) << r.err;

  // A codec that the container cannot hold, or would keep as private data
  // that players cannot identify (MJPEG and G.711 in MPEG-TS, G.711 in mp4),
  // is refused before anything is written.
  const char *refused = ext == "ts" && std::string(video.name) == "mjpeg" ? video.label
                        : (ext == "ts" || ext == "mp4") && with_audio ? "G711"
                                                                      : nullptr;
  if (refused) {
    const std::string muxer = ext == "ts" ? "mpegts" : ext;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("recorder: Can't record ") + refused + " in the " + muxer +
                         " container of " + out + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    return;
  }
  // Ended by the duration, with or without audio: a good recording exits 0.
  ASSERT_EQ(r.status, 0) << r.err;

  rec_test::probe_result p = rec_test::probe(out, dir());
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.streams.size(), with_audio ? 2u : 1u);

  rec_test::fields v = p.streams[0];
  EXPECT_EQ(v["codec_type"], "video");
  EXPECT_EQ(v["codec_name"], video.ffmpeg);
  EXPECT_EQ(to_int(v, "width"), video.width);
  EXPECT_EQ(to_int(v, "height"), video.height);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  // One second of video, within one frame.
  EXPECT_NEAR(to_int(v, "nb_read_frames") * rec_test::FRAME_30, 1.0, rec_test::FRAME_30);
  // Square pixels: the picture shows with its own shape. A transport stream
  // stores no pixel ratio, and the camera's H.264 headers carry none.
  const int g = std::gcd(video.width, video.height);
  const std::string shape = std::to_string(video.width / g) + ":" + std::to_string(video.height / g);
  if (!(ext == "ts" && v["sample_aspect_ratio"] == "N/A")) {
    EXPECT_EQ(v["sample_aspect_ratio"], "1:1");
    EXPECT_EQ(v["display_aspect_ratio"], shape);
  }
  if (with_audio) {
    rec_test::fields a = p.streams[1];
    EXPECT_EQ(a["codec_type"], "audio");
    EXPECT_EQ(a["codec_name"], "pcm_mulaw");
    EXPECT_EQ(to_int(a, "sample_rate"), 8000);
    EXPECT_EQ(to_int(a, "channels"), 1);
    // Both streams are stamped from their own first frame.
    EXPECT_NEAR(to_double(a, "start_time"), to_double(v, "start_time"), 256.0 / 8000);
  }
  EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
  if (ext != "avi" && ext != "ts")
    expect_camera_headers(out, video.ffmpeg);
}

std::string case_name(const ::testing::TestParamInfo<matrix_case> &info) {
  const auto &[video, ext, with_audio] = info.param;
  return std::string(video.name) + "_" + ext + (with_audio ? "_g711" : "");
}

INSTANTIATE_TEST_SUITE_P(Containers, RecorderMatrix,
                         ::testing::Combine(::testing::ValuesIn(videos),
                                            ::testing::Values("mkv", "mov", "avi", "ts", "mp4"),
                                            ::testing::Bool()),
                         case_name);

}  // namespace
