// The published frames decode with FFmpeg's own tools.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "camera_lib.h"
#include "run_command.h"
#include "test_files.h"

using namespace camera_test;

namespace {

// The codec names passed to camera-sim for its main stream and its CIF stream.
struct stream_case {
  const char *main_codec, *cif_codec;
};

// Lets gtest print a case as "mpeg4/h264" in test output.
void PrintTo(const stream_case &c, std::ostream *os) { *os << c.main_codec << "/" << c.cif_codec; }

class StreamCodecs : public ::testing::TestWithParam<stream_case> {};

// For each video stream, 45 frames from the first key frame are written as one elementary-stream
// file. ffmpeg must decode it silently, and ffprobe must report the codec, the size and the count.
TEST_P(StreamCodecs, FramesFromAnyKeyFrameDecodeWithoutError) {
  const stream_case &c = GetParam();
  // One-second loop at 30 fps: 45 frames cross a lap and a GOP boundary.
  camera_sim cam({"--main-codec", c.main_codec, "--cif-codec", c.cif_codec, "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  temp_dir dir;
  struct channel {
    stream_cmds s;
    const char *codec;
    const char *size;
  } channels[] = {{MAIN, c.main_codec, "640,480"}, {CIF, c.cif_codec, "352,288"}};
  for (const channel &ch : channels) {
    SCOPED_TRACE(std::string(ch.s.name) + " " + ch.codec);
    // wait_key_frame gives the serial of a key frame, or a negative value on failure.
    int first = wait_key_frame(ch.s);
    ASSERT_GE(first, 0);
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(collect_frames(ch.s, first, 45, frames));
    std::string file = dir.file(std::string(ch.s.name) + ".es");
    write_frames(file, frames);
    // Any codec other than "h264" is read with the MPEG-4 elementary-stream demuxer "m4v".
    const std::string fmt = std::string(ch.codec) == "h264" ? "h264" : "m4v";
    std::string out;
    // With -v error and the null muxer, ffmpeg only decodes. Any output in `out` is therefore a
    // decoder message.
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -f " + fmt + " -i " + file + " -f null -", out), 0);
    EXPECT_EQ(out, "") << "decoder messages";
    ASSERT_EQ(run_command("ffprobe -v error -f " + fmt + " -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + file, out), 0);
    const std::string codec_name = fmt == "h264" ? "h264" : "mpeg4";
    // The expected line is, for example, "mpeg4,640,480,45\n" for an MPEG-4 main stream.
    EXPECT_EQ(out, codec_name + "," + ch.size + ",45\n");
  }
}

// The name generator turns a case into test names such as "mpeg4_h264".
INSTANTIATE_TEST_SUITE_P(Codecs, StreamCodecs,
                         ::testing::Values(stream_case{"h264", "h264"}, stream_case{"mpeg4", "mpeg4"},
                                           stream_case{"mpeg4", "h264"}),
                         [](const auto &info) {
                           return std::string(info.param.main_codec) + "_" + info.param.cif_codec;
                         });

TEST(CameraFrames, EveryJpegDecodes) {
  camera_sim cam({"--size", "320x240"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  temp_dir dir;
  std::vector<std::vector<uint8_t>> frames;
  ASSERT_TRUE(collect_frames(MJPEG, newest(MJPEG).serial, 20, frames));
  for (size_t i = 0; i < frames.size(); i++) {
    char name[32];
    // The zero-padded names f000.jpg, f001.jpg and so on match the image2 pattern f%03d.jpg read
    // below.
    snprintf(name, sizeof name, "f%03zu.jpg", i);
    write_frames(dir.file(name), {frames[i]});
  }
  std::string out;
  EXPECT_EQ(run_command("ffmpeg -nostdin -v error -f image2 -i " + dir.file("f%03d.jpg") + " -f null -", out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(run_command("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                        "-of csv=p=0 -f image2 -i " + dir.file("f%03d.jpg"), out), 0);
  EXPECT_EQ(out, "mjpeg,320,240,20\n");
  // Identical first and last frames would mean the picture is frozen.
  EXPECT_NE(frames.front(), frames.back()) << "the picture moves";
}

// Forty 256-byte G.711 frames are converted by ffmpeg from 8 kHz mono mu-law to 16-bit PCM. The
// loudness of the result is then checked.
TEST(CameraFrames, G711IsRawULawWithATone) {
  camera_sim cam;
  ASSERT_TRUE(cam.ok()) << cam.error();
  lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  temp_dir dir;
  std::vector<std::vector<uint8_t>> frames;
  ASSERT_TRUE(collect_frames(G711, newest(G711).serial, 40, frames));
  for (const auto &f : frames) ASSERT_EQ(f.size(), 256u);
  std::string in = dir.file("audio.ul"), pcm = dir.file("audio.s16");
  write_frames(in, frames);
  std::string out;
  ASSERT_EQ(run_command("ffmpeg -nostdin -v error -f mulaw -ar 8000 -ac 1 -i " + in + " -f s16le " + pcm, out),
            0);
  EXPECT_EQ(out, "");
  std::ifstream f(pcm, std::ios::binary);
  // 40 × 256 gives 10240 samples, so 20480 bytes are read. A short file fails the gcount check.
  std::vector<int16_t> samples(40 * 256);
  f.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(samples.size() * 2));
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  // A sine of amplitude 8000 has an RMS of 8000 / √2 ≈ 5657, inside the 3000 to 7000 window that
  // allows for mu-law rounding.
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  EXPECT_GT(rms, 3000.0);  // a sine of amplitude 8000
  EXPECT_LT(rms, 7000.0);
}

}  // namespace
