// The command line of the built program: usage text, and the errors that end
// it before it talks to the camera.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_sim.h"
#include "multipart.h"
#include "port_hold.h"
#include "proc.h"

namespace {

// The exact help text expected on standard output, compared byte for byte, so a change to the
// program's option table, spacing or tabs must be copied here; the -verbose and -v lines are the
// same text.
const std::string usage =
    "Usage: streamer [options]\n"
    "options:\n"
    "\t-help              this text\n"
    "\t-syslog            redirect messages to syslog\n"
    "\t-frames-count      <int> : Number of captured frames, 0 - infinite.\n"
    "\t-http-boundary     <string> : HTTP boundary frame separator\n"
    "\t-out               <string> : frames output file\n"
    "\t-stdout            : output frames to stdout\n"
    "\t-verbose           <int> : Verbosity level: 0 quiet, 1 info, 2 wait, 3 lock, 4 unlock, 5 av_data, "
    "6..7 func, 8 debug\n"
    "\t-v                 <int> : Verbosity level: 0 quiet, 1 info, 2 wait, 3 lock, 4 unlock, 5 av_data, "
    "6..7 func, 8 debug\n"
    "\t-httpd             <port> : fork child http server and feed it with frames\n"
    "\t-httpd-verbose     <int> : Verbosity level: 0 quiet, 1 info (connection status), 6..7 func, 8 debug\n"
    "\t-codec             <string> : g711 | jpeg|mjpeg | mpeg4 | mpeg4_cif | h264 | h264_cif\n"
    "\t-audio_sample_rate <int>: Audio sample rate, 8000 | 16000\n";

// No camera of that name runs: a case that got past the options would wait
// for it until the time limit, and fail.
const std::vector<std::string> no_camera = {"OPAL_CAMERA=streamer-cli-no-such-camera"};

// Puts the built program's path, STREAMER_PATH, in front as argv[0]; the list is taken by value,
// so the caller's vector is left as it was.
std::vector<std::string> cmd(std::vector<std::string> words) {
  words.insert(words.begin(), STREAMER_PATH);
  return words;
}

// Help in any letter case, with one or two dashes, or no arguments at all, prints the usage and
// exits 0. Cases in FatalErrorsBeforeStart, such as "--" before -help or -help followed by a bad
// codec, still fail, so these cases fix which help forms win.
TEST(StreamerCli, UsageOnHelpOrNoArguments) {
  // The empty list runs the program with no arguments.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-help"},
      {"--help"},
      {"-HELP"},
      {"--HeLp"},
      {"-v", "3", "-codec", "h264", "--help"},
      {"word", "-help", "-unknown", "more"},
      {"-help", "--", "anything"},
  };
  for (const auto &words : lines) {
    SCOPED_TRACE(::testing::PrintToString(words));
    temp_dir dir;
    // Uses the camera name that does not exist, so a case that slipped past help would wait for a
    // camera, hit the time limit and leave r.exited false.
    proc_result r = run_program(dir, cmd(words), no_camera, 10000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    // Help writes nothing to standard error.
    EXPECT_EQ(r.err, "");
  }
}

// words are added after the common -out and -httpd prefix; err is the whole expected standard
// error text.
struct error_case {
  std::vector<std::string> words;
  std::string err;
};

// With a camera running, each of these ends the program before it opens the
// output, starts the camera or forks a server.
TEST(StreamerCli, FatalErrorsBeforeStart) {
  // A live camera makes sure each case fails because of its options; without it every case would
  // also fail for lack of a camera.
  camera_test::camera_sim cam({"--size", "320x240", "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  // The large numbers sit at or just above the 64-bit unsigned limit, so reading them overflows.
  const std::vector<error_case> cases = {
      {{"-v", "1", "--", "x"}, "streamer: Unexpected parameters: -- ...\n"},
      {{"--", "-help"}, "streamer: Unexpected parameters: -- ...\n"},
      {{"-foo", "-v", "1"}, "streamer: Unexpected parameters: -foo ...\n"},
      {{"-out", "-", "-v", "1"}, "streamer: Unexpected parameters: - ...\n"},
      {{"---help", "-v", "1"}, "streamer: Unexpected parameters: ---help ...\n"},
      {{"-codec", "none"}, "streamer: -codec: none is not recognized\n"},
      {{"--CODEC", "foo"}, "streamer: --CODEC: foo is not recognized\n"},
      {{"-codec", "-v", "1"}, "streamer: -codec: -v is not recognized\n"},
      {{"-help", "-codec", "foo"}, "streamer: -codec: foo is not recognized\n"},
      {{"-v", "1", "-codec"}, "streamer: -codec: Invalid number of parameters: 0, must be 1\n"},
      {{"-frames-count"}, "streamer: -frames-count: Invalid number of parameters: 0, must be 1\n"},
      {{"-out", "/nonexistent-dir/f"}, "streamer: open failed for /nonexistent-dir/f: No such file or directory\n"},
      // Values the scan cannot read, negative for an unsigned target.
      {{"-httpd", "abc"}, "streamer: -httpd: Invalid parameter: abc\n"},
      {{"-httpd", ""}, "streamer: -httpd: Invalid parameter: \n"},
      {{"-frames-count", "-3"}, "streamer: -frames-count: Invalid parameter: -3\n"},
      {{"--VERBOSE", "x1"}, "streamer: --VERBOSE: Invalid parameter: x1\n"},
      {{"-v", "-help"}, "streamer: -v: Invalid parameter: -help\n"},
      {{"-httpd-verbose", " "}, "streamer: -httpd-verbose: Invalid parameter:  \n"},
      {{"-audio_sample_rate", "-8000", "-codec", "g711"},
       "streamer: -audio_sample_rate: Invalid parameter: -8000\n"},
      {{"-codec", "h264", "-httpd", "port"}, "streamer: -httpd: Invalid parameter: port\n"},
      // Values out of their target's range.
      {{"-frames-count", "18446744073709551617"},
       "streamer: -frames-count: Invalid parameter: 18446744073709551617\n"},
      {{"-httpd", "99999999999999999999"}, "streamer: -httpd: Invalid parameter: 99999999999999999999\n"},
      {{"--VERBOSE", "18446744073709551616"},
       "streamer: --VERBOSE: Invalid parameter: 18446744073709551616\n"},
      {{"-audio_sample_rate", "18446744073709551616", "-codec", "g711"},
       "streamer: -audio_sample_rate: Invalid parameter: 18446744073709551616\n"},
      // A codec without frames would be waited for without end.
      {{"-codec", "aac"}, "streamer: aac: the camera gives no frames of this codec\n"},
      {{"-codec", "AAC", "-frames-count", "3"}, "streamer: AAC: the camera gives no frames of this codec\n"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    temp_dir dir;
    // Gives the port for -httpd; afterwards the test checks that nothing listens on it.
    port_hold port;
    ASSERT_GT(port.port(), 0);
    std::string f = dir.file("out");
    // An output file and a server that a later option error must not let start.
    std::vector<std::string> words = {"-out", f, "-httpd", std::to_string(port.port())};
    words.insert(words.end(), c.words.begin(), c.words.end());
    proc_result r = run_program(dir, cmd(words), {cam.env()}, 10000);
    ASSERT_TRUE(r.exited);
    // Every option error ends with status 1 and prints nothing on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The file is not created, so the output is opened only after all options parse. This holds
    // even when a later -out names a path that cannot be opened.
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_FALSE(port_listens(port.port()));
  }
}

// Values that keep their reading: the number at the start of the word counts.
TEST(StreamerCli, ReadableValuesKeepWorking) {
  camera_test::camera_sim cam({"--size", "320x240", "--loop-seconds", "1"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  // parts is the number of multipart parts expected, taken from the number at the start of the
  // -frames-count word: "3abc" gives 3, " 2" and "+2" give 2.
  const struct {
    std::vector<std::string> words;
    size_t parts;
  } cases[] = {
      {{"-codec", "MJPEG", "-frames-count", "3abc"}, 3},
      {{"--frames-count", " 2", "-codec", "g711", "-audio_sample_rate", "16000Hz"}, 2},
      {{"-httpd", "0x", "-v", "0", "-frames-count", "+2", "-codec", "jpeg"}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    temp_dir dir;
    std::string f = dir.file("out");
    // A boundary makes the file multipart, so each frame can be counted as one part.
    std::vector<std::string> words = {"-out", f, "-http-boundary", "B"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // A longer time limit than the error cases, since these runs capture real frames.
    proc_result r = run_program(dir, cmd(words), {cam.env()}, 20000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<mp_part> parts;
    // mp_split returns an empty string when the data splits cleanly.
    EXPECT_EQ(mp_split(read_file(f), "B", parts), "");
    EXPECT_EQ(parts.size(), c.parts);
  }
}

TEST(StreamerCli, OutputFileIsNotTouchedWhenOptionsFail) {
  temp_dir dir;
  std::string f = dir.file("keep");
  write_file(f, "old");
  // The bad codec ends the run before the output is opened, so the old content is not truncated;
  // no camera is needed because nothing should get that far.
  proc_result r = run_program(dir, cmd({"-out", f, "-codec", "foo"}), no_camera, 10000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(f), "old");
}

}  // namespace
