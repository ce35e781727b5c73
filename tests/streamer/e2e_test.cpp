// The built streamer against a running simulated camera, in file mode; what
// it writes is checked by decoding it with ffprobe and ffmpeg.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_sim.h"
#include "frame_digests.h"
#include "multipart.h"
#include "proc.h"

namespace {

using camera_test::camera_sim;

// Small pictures and a short loop keep the camera's start-up encoding cheap.
const std::vector<std::string> small_camera = {"--size", "320x240", "--gop", "10", "--loop-seconds", "1"};

std::vector<std::string> camera_opts(std::vector<std::string> extra = {}) {
  std::vector<std::string> all = small_camera;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::vector<std::string> streamer(std::vector<std::string> words) {
  words.insert(words.begin(), STREAMER_PATH);
  return words;
}

// JPEG and G.711 runs take the camera's current frame and report the frames
// they passed over; a loaded machine makes that happen.
std::string without_skips(const std::string &err) {
  static const std::regex skip("streamer: [0-9]+ frames skipped\n");
  return std::regex_replace(err, skip, "");
}

// "W,H,N" for the first video stream of a raw file, counting decoded frames.
std::string probe_video(const std::string &format, const std::string &file) {
  temp_dir probe;
  proc_result r = run_program(probe, {FFPROBE_PATH, "-v", "error", "-f", format, "-count_frames",
                                      "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height,nb_read_frames", "-of", "csv=p=0", file});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ','))
    out.pop_back();
  return out;
}

// Decodes the whole file; returns what the decoder complained about.
std::string decode_errors(const std::vector<std::string> &input_opts, const std::string &file) {
  temp_dir work;
  std::vector<std::string> words = {FFMPEG_PATH, "-nostdin", "-v", "error"};
  words.insert(words.end(), input_opts.begin(), input_opts.end());
  words.insert(words.end(), {"-i", file, "-f", "null", "-"});
  proc_result r = run_program(work, words);
  if (!r.exited || r.status != 0)
    return "ffmpeg failed: " + r.err;
  return r.err;
}

TEST(StreamerFile, MjpegFramesDecodeAtCameraSize) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  std::string f = dir.file("out.mjpg");
  proc_result r = run_program(dir, streamer({"-codec", "mjpeg", "-frames-count", "30", "-out", f}), {cam.env()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_skips(r.err), "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(probe_video("mjpeg", f), "320,240,30");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StreamerFile, ExistingOutputIsTruncated) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  std::string f = dir.file("out.mjpg");
  write_file(f, std::string(4 << 20, 'x'));
  proc_result r = run_program(dir, streamer({"-frames-count", "3", "-out", f}), {cam.env()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_video("mjpeg", f), "320,240,3");
}

struct stream_case {
  const char *codec;
  const char *format;
  const char *size;
};

void check_stream_codecs(const std::vector<std::string> &cam_extra, const std::vector<stream_case> &cases) {
  camera_sim cam(camera_opts(cam_extra));
  ASSERT_TRUE(cam.ok()) << cam.error();
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.codec);
    temp_dir dir;
    std::string f = dir.file("out.raw");
    // More than two GOPs, so that the run starts wherever the camera is.
    proc_result r = run_program(dir, streamer({"-codec", c.codec, "-frames-count", "25", "-out", f}), {cam.env()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_errors({"-f", c.format}, f), "");
    EXPECT_EQ(probe_video(c.format, f), std::string(c.size) + ",25");
  }
}

TEST(StreamerFile, RawH264DecodesFromFirstByte) {
  check_stream_codecs({}, {{"h264", "h264", "320,240"}, {"H264_CIF", "h264", "352,288"}});
}

TEST(StreamerFile, RawMpeg4DecodesFromFirstByte) {
  check_stream_codecs({"--main-codec", "mpeg4", "--cif-codec", "mpeg4"},
                      {{"mpeg4", "m4v", "320,240"}, {"mpeg4_cif", "m4v", "352,288"}});
}

// Runs the streamer for 150 frames of the camera's main stream into a raw
// file, and meets it with a fault once it is caught up, half a second after
// a key frame, so that what follows up to the next key frame is most of a
// GOP: frames the camera loses, or a lock error met while it is caught up.
void raw_stream_across_fault(camera_sim &cam, const temp_dir &dir, const std::string &codec,
                             const std::string &file, const char *verbosity, bool frames_lost,
                             proc_result &r) {
  child_proc p;
  ASSERT_TRUE(p.start(streamer({"-codec", codec, "-frames-count", "150", "-out", file, "-v", verbosity}),
                      {cam.env()}, dir.file("out"), dir.file("err")));
  // The streamer starts at the camera's next key frame.
  struct stat st {};
  for (int i = 0; i < 2000 && (stat(file.c_str(), &st) != 0 || st.st_size == 0); i++)
    usleep(10000);
  ASSERT_GT(st.st_size, 0);
  ASSERT_GE(camera_test::wait_key_frame(camera_test::MAIN), 0);
  usleep(500000);
  if (frames_lost)
    ASSERT_EQ(cam.drop("main", 15), 0);
  else
    ASSERT_TRUE(camera_test::lock_error_while_caught_up(
        cam, [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); },
        [&] { return read_file(dir.file("err")); }))
        << read_file(dir.file("err"));
  r = p.wait(30000);
}

// Frames lost in the middle of a GOP: the raw file holds only pictures that
// the camera encoded, since what follows the gap waits for the next key
// frame, and the limit counts the frames written.
TEST(StreamerFile, RawStreamAfterLostFramesHoldsOnlyPicturesTheCameraEncoded) {
  const struct {
    const char *codec;
    const char *format;
    std::vector<std::string> camera;
  } cases[] = {
      {"h264", "h264", {}},
      {"mpeg4", "m4v", {"--main-codec", "mpeg4"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.codec);
    // One key frame every 2 s, one GOP per loop.
    std::vector<std::string> opts = {"--size", "320x240", "--gop", "60"};
    opts.insert(opts.end(), c.camera.begin(), c.camera.end());
    camera_sim cam(opts);
    ASSERT_TRUE(cam.ok()) << cam.error();
    camera_test::lib_session lib(cam);
    ASSERT_TRUE(lib.ok());
    temp_dir dir;
    ASSERT_TRUE(camera_test::capture_camera_stream(camera_test::MAIN, 60, dir.file("clean")));
    std::vector<std::string> loop = camera_test::picture_digests(dir.file("clean"), c.format);
    ASSERT_EQ(loop.size(), 60u);

    std::string f = dir.file("out.raw");
    proc_result r;
    ASSERT_NO_FATAL_FAILURE(raw_stream_across_fault(cam, dir, c.codec, f, "2", true, r));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("get new serial"), std::string::npos) << r.err;
    std::vector<std::string> got = camera_test::picture_digests(f, c.format);
    EXPECT_EQ(got.size(), 150u);
    EXPECT_EQ(camera_test::foreign_pictures(got, loop), 0u);
  }
}

// A lock error while the streamer is caught up with the camera costs no
// picture: the raw file is an unbroken run of the camera's loop. Frames that
// the camera lost still make the run start again at a key frame.
TEST(StreamerFile, RawStreamAcrossALockErrorIsAnUnbrokenRun) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "frames lost" : "lock error");
    // One key frame every 2 s, one GOP per loop.
    camera_sim cam({"--size", "320x240", "--gop", "60"});
    ASSERT_TRUE(cam.ok()) << cam.error();
    camera_test::lib_session lib(cam);
    ASSERT_TRUE(lib.ok());
    temp_dir dir;
    ASSERT_TRUE(camera_test::capture_camera_stream(camera_test::MAIN, 60, dir.file("clean")));
    std::vector<std::string> loop = camera_test::picture_digests(dir.file("clean"), "h264");
    ASSERT_EQ(loop.size(), 60u);

    std::string f = dir.file("out.h264");
    proc_result r;
    ASSERT_NO_FATAL_FAILURE(raw_stream_across_fault(cam, dir, "h264", f, "3", lost, r));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> got = camera_test::picture_digests(f, "h264");
    EXPECT_EQ(got.size(), 150u);
    EXPECT_EQ(camera_test::run_across_fault(got, loop, lost), "");
  }
}

// A lock error while the streamer is caught up with a G.711 stream costs no
// frame: the file is an unbroken run of the camera's tone, each frame once.
// Frames of 128 ms keep a loaded machine from making it skip one.
TEST(StreamerFile, G711FileAcrossALockErrorHoldsEveryFrame) {
  // 1024 samples a frame: the 2 s loop holds 16 frames, all different.
  camera_sim cam({"--size", "320x240", "--period", "1024"});
  ASSERT_TRUE(cam.ok()) << cam.error();
  camera_test::lib_session lib(cam);
  ASSERT_TRUE(lib.ok());
  const std::vector<std::string> loop = camera_test::camera_frames(camera_test::G711, 16);
  ASSERT_EQ(loop.size(), 16u);
  ASSERT_EQ(std::set<std::string>(loop.begin(), loop.end()).size(), 16u);

  temp_dir dir;
  const std::string f = dir.file("out.g711");
  child_proc p;
  ASSERT_TRUE(p.start(streamer({"-codec", "g711", "-frames-count", "40", "-out", f, "-v", "3"}), {cam.env()},
                      dir.file("out"), dir.file("err")));
  struct stat st {};
  for (int i = 0; i < 2000 && (stat(f.c_str(), &st) != 0 || st.st_size == 0); i++)
    usleep(10000);
  ASSERT_GT(st.st_size, 0);
  usleep(300000);
  ASSERT_TRUE(camera_test::lock_error_while_caught_up(
      cam, [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }, [&] { return read_file(dir.file("err")); }, 5,
      "g711"))
      << read_file(dir.file("err"));
  proc_result r = p.wait(30000);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string data = read_file(f);
  ASSERT_EQ(data.size(), 40u * 1024u);
  std::vector<std::string> got;
  for (size_t at = 0; at < data.size(); at += 1024)
    got.push_back(data.substr(at, 1024));
  EXPECT_EQ(camera_test::run_from_current_frame(got, loop), "") << r.err;
}

TEST(StreamerFile, G711ToStandardOutput) {
  camera_sim cam(camera_opts({"--period", "160"}));
  ASSERT_TRUE(cam.ok()) << cam.error();
  const std::vector<std::vector<std::string>> forms = {
      {"-codec", "g711", "-frames-count", "20", "-stdout"},
      {"-codec", "g711", "-frames-count", "20", "-out", "-"},
  };
  for (const auto &words : forms) {
    SCOPED_TRACE(::testing::PrintToString(words));
    temp_dir dir;
    proc_result r = run_program(dir, streamer(words), {cam.env()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_skips(r.err), "");
    EXPECT_EQ(r.out.size(), 20u * 160u);
    std::string f = dir.file("audio.ul");
    write_file(f, r.out);
    EXPECT_EQ(decode_errors({"-f", "mulaw", "-sample_rate", "8000"}, f), "");
  }
}

TEST(StreamerFile, StdoutWinsOverOutFile) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  std::string f = dir.file("never");
  proc_result r = run_program(dir, streamer({"-out", f, "-stdout", "-frames-count", "4"}), {cam.env()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(f));
  std::string g = dir.file("frames.mjpg");
  write_file(g, r.out);
  EXPECT_EQ(probe_video("mjpeg", g), "320,240,4");
}

struct multipart_case {
  std::vector<std::string> words;
  const char *content_type;
  std::vector<std::string> header_names;  // in order, after the common lines
};

TEST(StreamerFile, MultipartPartsPerCodec) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  const std::vector<std::string> video = {"Content-Type", "Content-Length", "X-Resolution", "X-Timestamp"};
  const std::vector<std::string> stream = {"Content-Type", "Content-Length", "X-Resolution", "X-Timestamp",
                                           "X-Status",     "X-Flags",        "X-Alarm",      "X-Tag",
                                           "X-Frametype"};
  const std::vector<multipart_case> cases = {
      {{"-codec", "mjpeg"}, "image/jpeg", video},
      {{"-codec", "g711", "-audio_sample_rate", "16000"},
       "audio/wav",
       {"Content-Type", "Content-Length", "X-Timestamp", "X-Codec", "X-Bitrate", "X-Tag"}},
      {{"-codec", "h264"}, "video/avc", stream},
  };
  const std::regex stamp("[0-9]+\\.[0-9]{3}000");
  for (const multipart_case &c : cases) {
    SCOPED_TRACE(c.content_type);
    temp_dir dir;
    std::string f = dir.file("out.mp");
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-http-boundary", "B0und", "-frames-count", "12", "-out", f});
    proc_result r = run_program(dir, streamer(words), {cam.env()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string data = read_file(f);
    std::vector<mp_part> parts;
    ASSERT_EQ(mp_split(data, "B0und", parts), "");
    ASSERT_EQ(parts.size(), 12u);
    std::string bodies;
    for (size_t i = 0; i < parts.size(); ++i) {
      const mp_part &p = parts[i];
      std::vector<std::string> names;
      for (const auto &h : p.headers)
        names.push_back(h.first);
      EXPECT_EQ(names, c.header_names);
      EXPECT_EQ(*p.header("Content-Type"), c.content_type);
      EXPECT_TRUE(std::regex_match(*p.header("X-Timestamp"), stamp)) << *p.header("X-Timestamp");
      if (const std::string *res = p.header("X-Resolution")) {
        EXPECT_EQ(*res, "320*240");
      }
      if (const std::string *rate = p.header("X-Bitrate")) {
        EXPECT_EQ(*rate, "16000");
      }
      // Stream codecs follow the serials one by one.
      if (const std::string *tag = p.header("X-Frametype") ? p.header("X-Tag") : nullptr; tag && i > 0) {
        EXPECT_EQ(std::stoul(*tag), std::stoul(*parts[i - 1].header("X-Tag")) + 1);
      }
      bodies += p.body;
    }
    if (std::string(c.content_type) == "video/avc") {
      EXPECT_EQ(*parts[0].header("X-Frametype"), "I");
      std::string raw = dir.file("bodies.h264");
      write_file(raw, bodies);
      EXPECT_EQ(decode_errors({"-f", "h264"}, raw), "");
    } else if (std::string(c.content_type) == "image/jpeg") {
      std::string raw = dir.file("bodies.mjpg");
      write_file(raw, bodies);
      EXPECT_EQ(probe_video("mjpeg", raw), "320,240,12");
    }
  }
}

TEST(StreamerFile, NoOutputRunsAndWritesNothing) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  // An unknown option as the very last word is passed over.
  proc_result r = run_program(dir, streamer({"-frames-count", "5", "-v", "1", "-unknown"}), {cam.env()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_skips(r.err), "streamer: frames_loop: ok\n");
  EXPECT_EQ(r.out, "");
}

TEST(StreamerFile, BoundaryWithoutOutputFails) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  proc_result r = run_program(dir, streamer({"-http-boundary", "B", "-frames-count", "5"}), {cam.env()});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("streamer: opal_frames_loop():108: Can't send frame: Bad file descriptor\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(StreamerFile, StopSignalRunsClosingSteps) {
  camera_sim cam(camera_opts());
  ASSERT_TRUE(cam.ok()) << cam.error();
  struct signal_case {
    const char *codec;
    int sig;
  };
  for (const signal_case &c : {signal_case{"mjpeg", SIGINT}, signal_case{"h264", SIGTERM},
                               signal_case{"g711", SIGQUIT}}) {
    SCOPED_TRACE(c.codec);
    temp_dir dir;
    std::string f = dir.file("out.mp");
    child_proc p;
    ASSERT_TRUE(p.start(streamer({"-codec", c.codec, "-http-boundary", "B", "-out", f, "-v", "1"}), {cam.env()},
                        dir.file("stdout"), dir.file("stderr")));
    // Let a few frames through before the stop.
    for (int i = 0; i < 500 && read_file(f).size() < 2000; ++i)
      usleep(10000);
    ASSERT_GE(read_file(f).size(), 2000u);
    p.send(c.sig);
    proc_result r = p.wait(20000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("streamer: frames_loop: ok\n"), std::string::npos) << r.err;
    std::vector<mp_part> parts;
    EXPECT_EQ(mp_split(read_file(f), "B", parts), "");
    EXPECT_GE(parts.size(), 1u);
  }
}

TEST(StreamerFile, WaitsForCameraThatStartsLate) {
  // The camera is not ready for a while; the streamer polls until it is.
  camera_sim cam(camera_opts({"--start-delay", "1000"}), false);
  ASSERT_TRUE(cam.ok()) << cam.error();
  temp_dir dir;
  std::string f = dir.file("out.mjpg");
  proc_result r = run_program(dir, streamer({"-frames-count", "5", "-out", f}), {cam.env()}, 45000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_video("mjpeg", f), "320,240,5");
}

}  // namespace
