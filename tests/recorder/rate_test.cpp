// A camera faster than the declared frame rate: every container gets a clean
// file on the grid of the declared rate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "recording.h"

namespace {

using rec_test::to_int;

// Container extension; camera frame rate and -fps.
using rate_case = std::tuple<std::string, std::pair<int, int>>;

class RecorderRate : public rec_test::recording_test,
                     public ::testing::WithParamInterface<rate_case> {
 protected:
  // Records a second of the codec and checks what every recording must be:
  // status 0, decoded without an error, every packet a picture, packets
  // strictly later one after the other and on the declared rate's grid.
  // Returns the number of pictures.
  int record_on_grid(const std::string &codec, const std::string &ext, int fps) {
    const std::string out = file(codec + "." + ext);
    proc_result r = record({"-fps", std::to_string(fps), "-duration", "1", "--", out, codec});
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(rec_test::decode_errors(out, dir()), "");
    rec_test::probe_result p = rec_test::probe(out, dir());
    EXPECT_TRUE(p.ok) << p.error;
    rec_test::fields v = p.stream("video");
    // A picture whose reference frame was left out decodes to nothing.
    EXPECT_EQ(to_int(v, "nb_read_frames"), to_int(v, "nb_read_packets"));
    std::vector<double> times = rec_test::packet_times(out, 0, dir());
    EXPECT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); i++) {
      double ticks = (times[i] - times[0]) * fps;
      EXPECT_NEAR(ticks, std::round(ticks), 0.05) << "packet " << i;
      EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
    }
    return to_int(v, "nb_read_frames");
  }
};

TEST_P(RecorderRate, CleanFileAtTheDeclaredRate) {
  const auto &[ext, rates] = GetParam();
  const auto [camera_fps, fps] = rates;
  start_camera(rec_test::camera_options("h264", {"--fps", std::to_string(camera_fps)}));
  // JPEG pictures stand alone: every tick of the declared rate gets one.
  int pictures = record_on_grid("mjpeg", ext, fps);
  EXPECT_NEAR(pictures, fps + 1, 1);
  const std::string out = file("mjpeg." + ext);
  EXPECT_EQ(rec_test::probe(out, dir()).stream("video")["r_frame_rate"],
            std::to_string(fps) + "/1");
  // H.264 pictures refer to the ones before: a skipped one takes the rest of
  // its group with it, and the key frames remain.
  EXPECT_GE(record_on_grid("h264", ext, fps), 1);
}

std::string case_name(const ::testing::TestParamInfo<rate_case> &info) {
  const auto &[ext, rates] = info.param;
  return ext + "_" + std::to_string(rates.first) + "_on_" + std::to_string(rates.second);
}

INSTANTIATE_TEST_SUITE_P(Containers, RecorderRate,
                         ::testing::Combine(::testing::Values("avi", "mkv", "mov", "mp4"),
                                            ::testing::Values(std::pair{60, 30}, std::pair{30, 10})),
                         case_name);

}  // namespace
