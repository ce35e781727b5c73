// The command line: usage text and the errors found before the camera is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "probe.h"
#include "proc.h"
#include "test_files.h"

namespace {

const char usage[] =
    "\n"
    "Usage: recorder [options --] outfile video_codec [audio_codec]\n"
    "\n"
    "\tvideo_codec: none | jpeg | mjpeg | mpeg4 | mpeg4_cif | h264 | h264_cif\n"
    "\taudio_codec: none | g711 | aac\n"
    "\n"
    "options:\n"
    "\t-help              this text\n"
    "\t-v                 <int> : Verbosity level: 0 quiet, 1 info, 2 wait, 3 lock, 4 unlock, "
    "5 av_data, 6..7 func, 8 debug\n"
    "\t-syslog            redirect messages to syslog\n"
    "\t-audio_sample_rate <int>: Audio k*sample rate, 8 | 16\n"
    "\t-audio_bit_rate    <int>: Audio k*bit rate, 24 | 36 | 32 | 48 | 64 | 128\n"
    "\t-fps               <int>: Video frames per second\n"
    "\t-usec              <uint>: Frame polling interval, usec\n"
    "\t-pts               print PTS\n"
    "\t-duration          <float>: record duration, sec\n"
    "\n";

// Without a camera given, one of no such name: reaching the camera would fail, not hang.
proc_result run_recorder(const temp_dir &dir, std::vector<std::string> args,
                         const std::string &camera_env = "OPAL_CAMERA=recorder-cli-no-such-camera",
                         int timeout_ms = 40000) {
  args.insert(args.begin(), RECORDER_PATH);
  return run_program(dir, args, {camera_env}, timeout_ms);
}

camera_test::camera_sim small_camera() {
  return camera_test::camera_sim({"--size", "320x240", "--loop-seconds", "1"});
}

TEST(RecorderCli, UsageIsExactAndStartsNothing) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"-help"},
      {"-fps", "25", "--HELP", "--", "out.avi", "h264"},
  };
  for (const auto &args : command_lines) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    proc_result r = run_recorder(dir, args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
}

struct error_case {
  std::vector<std::string> args;
  const char *message;
};

// With a camera running, each of these ends the program before it starts the
// camera (which "-v 1" would show) or creates the file.
TEST(RecorderCli, BadCommandLinesFailWithTheirMessage) {
  camera_test::camera_sim cam = small_camera();
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  const std::string out = dir.file("out.avi");
  const error_case cases[] = {
      // Words before "--" are passed over as non-options.
      {{out, "h264"}, "outfile and video_codec parameters is not supplied"},
      {{"--", out}, "outfile and video_codec parameters is not supplied"},
      {{"--"}, "outfile and video_codec parameters is not supplied"},
      {{"--", out, "h264", "g711", "x"}, "extra parameters supplied"},
      {{"-fps", "0", "--", out, "h264"}, "Invalid frame rate 0: must be 1 to 65535"},
      {{"-fps", "65536", "--", out, "mjpeg"}, "Invalid frame rate 65536: must be 1 to 65535"},
      // Values the scan cannot read, negative for an unsigned target, not finite.
      {{"-duration", "abc", "--", out, "h264"}, "-duration: Invalid parameter: abc"},
      {{"-duration", "", "--", out, "h264"}, "-duration: Invalid parameter: "},
      {{"-duration", "nan", "--", out, "h264"}, "-duration: Invalid parameter: nan"},
      {{"--DURATION", "-inf", "--", out, "h264"}, "--DURATION: Invalid parameter: -inf"},
      {{"-duration", "1e39", "--", out, "h264"}, "-duration: Invalid parameter: 1e39"},
      {{"-fps", "abc", "--", out, "h264"}, "-fps: Invalid parameter: abc"},
      {{"-usec", "-5", "--", out, "h264"}, "-usec: Invalid parameter: -5"},
      {{"-audio_bit_rate", "-64", "--", out, "h264", "g711"}, "-audio_bit_rate: Invalid parameter: -64"},
      {{"-audio_sample_rate", "k8", "--", out, "h264"}, "-audio_sample_rate: Invalid parameter: k8"},
      {{"-v", "--", out, "h264"}, "-v: Invalid parameter: --"},
      // Values out of their target's range.
      {{"-usec", "18446744073709551616", "--", out, "h264"},
       "-usec: Invalid parameter: 18446744073709551616"},
      {{"-usec", "99999999999999999999", "-duration", "1", "--", out, "h264"},
       "-usec: Invalid parameter: 99999999999999999999"},
      {{"-fps", "18446744073709551617", "--", out, "h264"}, "-fps: Invalid parameter: 18446744073709551617"},
      {{"-duration", "1e-50", "--", out, "h264"}, "-duration: Invalid parameter: 1e-50"},
      {{"-v", "99999999999999999999", "--", out, "h264"}, "-v: Invalid parameter: 99999999999999999999"},
      // A rate that FFmpeg's int cannot hold once scaled to bit/s.
      {{"-audio_bit_rate", "2147484", "--", out, "h264", "g711"},
       "Invalid audio bit rate 2147484: must be 0 to 2147483"},
      {{"-audio_bit_rate", "18446744073709551615", "--", out, "h264", "g711"},
       "Invalid audio bit rate 18446744073709551615: must be 0 to 2147483"},
      // Codec words that name no codec, or one without frames.
      {{"--", out, "h264", "bogus"}, "audio_codec: bogus is not recognized"},
      {{"--", out, "bogus", "g711"}, "video_codec: bogus is not recognized"},
      {{"--", out, "", "g711"}, "video_codec:  is not recognized"},
      {{"--", out, "h264", "aac"}, "aac: the camera gives no frames of this codec"},
      {{"--", out, "AAC"}, "AAC: the camera gives no frames of this codec"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-v", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Refused at once: a run that got past would record until killed.
    proc_result r = run_recorder(dir, args, cam.env(), 10000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("recorder: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Values that keep their reading: the number at the start of the word counts.
TEST(RecorderCli, ReadableValuesKeepWorking) {
  camera_test::camera_sim cam = small_camera();
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  const struct {
    std::vector<std::string> args;
    const char *file;
    std::string rate;  // of the video stream
    size_t streams;
  } cases[] = {
      {{"-duration", "0.5s", "-fps", "25fps", "--"}, "a.avi", "25/1", 1},
      {{"-v", "0x", "-duration", "+0.5", "-usec", "2000us", "-audio_bit_rate", "32k", "-fps", " 30", "--"},
       "b.mkv", "30/1", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string out = dir.file(c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {out, "h264"});
    if (c.streams == 2)
      args.push_back("G711");
    proc_result r = run_recorder(dir, args, cam.env());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    rec_test::probe_result p = rec_test::probe(out, dir.path());
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.streams.size(), c.streams);
    EXPECT_EQ(p.stream("video")["r_frame_rate"], c.rate);
    double duration = rec_test::to_double(p.format, "duration");
    EXPECT_GT(duration, 0.4);
    EXPECT_LT(duration, 1.5);
  }
}

}  // namespace
