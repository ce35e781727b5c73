// Soak of the recorder: a long recording while the camera answers locks with
// errors and loses frames. The file must play, and the recorder must end
// cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "httpd_env.h"
#include "soak_env.h"

using namespace httpd_env;

namespace {

struct rec_case {
  const char *name;
  const char *file;
  const char *video;         // the recorder's video_codec
  const char *video_stream;  // camera-sim's name of that stream
  const char *video_probe;   // what ffprobe calls it
  int salt;
};

void PrintTo(const rec_case &c, std::ostream *os) { *os << c.name; }

class RecorderSoak : public ::testing::TestWithParam<rec_case> {};

std::string probe(const std::string &file, const std::string &entries, const temp_dir &dir) {
  run_tool({FFPROBE_PATH, "-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", file},
           dir.file("probe.out"), dir.file("probe.err"), 60000);
  return read_file(dir.file("probe.out"));
}

TEST_P(RecorderSoak, RecordingThroughCameraFaultsPlays) {
  const rec_case &c = GetParam();
  const soak::config &cfg = soak::settings();
  soak::announce(c.name);
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  camera_test::camera_sim cam({"--fps", "30", "--gop", "30"});
  ASSERT_TRUE(cam.ok()) << cam.error();

  const std::string out = dir.file(c.file), err_path = dir.file("recorder.err");
  proc_group rec;
  auto started = clock::now();
  ASSERT_TRUE(rec.start({RECORDER_PATH, "--", out, c.video, "g711"}, {cam.env()}, dir.file("recorder.out"), err_path));
  const pid_t pid = rec.pid();
  // SIGTERM is the recorder's own only once the header is written, right
  // after the file appears.
  struct stat sb;
  for (int i = 0; i < 200 && stat(out.c_str(), &sb) != 0; i++)
    sleep_ms(100);
  ASSERT_EQ(stat(out.c_str(), &sb), 0) << read_file(err_path);
  sleep_ms(1000);

  soak::fault_injector faults(cam, {c.video_stream, "g711"}, soak::test_seed(c.salt));
  sleep_ms(2000);
  const int fds_before = soak::resting_fds(pid);
  int most_locks = 0;
  for (auto end = clock::now() + std::chrono::seconds(cfg.seconds); clock::now() < end;) {
    sleep_ms(1000);
    ASSERT_TRUE(alive(pid)) << read_file(err_path);
    // One frame per stream stays locked between passes; never more pile up.
    auto locks = cam.locks();
    for (const auto &[stream, n] : locks[pid]) {
      EXPECT_LE(n, 2) << stream;
      most_locks = std::max(most_locks, n);
    }
  }
  EXPECT_EQ(soak::fds_down_to(pid, fds_before, 2000), fds_before) << httpd_env::fd_listing(pid);

  rec.signal_group(SIGTERM);
  int st = rec.wait(20000);
  double wall = std::chrono::duration<double>(clock::now() - started).count();
  faults.stop();
  printf("[soak] %s: %.1f s recorded; %s; at most %d frames locked per stream\n", c.name, wall,
         faults.summary().c_str(), most_locks);
  std::string err = read_file(err_path);
  ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << st << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(st), 0) << err;
  EXPECT_TRUE(rec.reap_group(5000));
  EXPECT_EQ(faults.failed, 0);
  // The shutdown ran to its end: its last line is a single blank.
  EXPECT_TRUE(err.ends_with("\nrecorder:  \n")) << err;
  EXPECT_EQ(err.find("Can't"), std::string::npos) << err;

  int play = run_tool({FFMPEG_PATH, "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"}, dir.file("play.out"),
                      dir.file("play.err"), 120000);
  EXPECT_TRUE(WIFEXITED(play) && WEXITSTATUS(play) == 0) << play;
  EXPECT_EQ(read_file(dir.file("play.err")), "");
  EXPECT_EQ(probe(out, "stream=codec_name", dir), std::string(c.video_probe) + "\npcm_mulaw\n");
  double duration = atof(probe(out, "format=duration", dir).c_str());
  EXPECT_GE(duration, 0.8 * cfg.seconds);
  EXPECT_LE(duration, wall + 1);
}

INSTANTIATE_TEST_SUITE_P(Containers, RecorderSoak,
                         ::testing::Values(rec_case{"h264_g711_mkv", "soak.mkv", "h264", "main", "h264", 30},
                                           rec_case{"mjpeg_g711_avi", "soak.avi", "mjpeg", "mjpeg", "mjpeg", 40}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
