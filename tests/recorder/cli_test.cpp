// The command line: usage text and the errors found before the camera is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

proc_result run_recorder(const temp_dir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), RECORDER_PATH);
  // No camera of that name: reaching the camera would fail, not hang.
  return run_program(dir, args, {"OPAL_CAMERA=recorder-cli-no-such-camera"}, 40000);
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

TEST(RecorderCli, BadCommandLinesFailWithTheirMessage) {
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
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.message);
    proc_result r = run_recorder(dir, c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("recorder: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
