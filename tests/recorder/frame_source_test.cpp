// The recorder's frame reader after lock errors, against a scripted camera.
#include "frame_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "fake_camera.h"

namespace {

using ints = std::vector<int>;

struct resync_case {
  const char *name;
  // Answers the locks from serial 12 on; the camera's newest is 11 then.
  std::function<int(int serial, int attempt)> lock;
  ints handed_out;
};

void PrintTo(const resync_case &c, std::ostream *os) { *os << c.name; }

class FrameSourceResync : public ::testing::TestWithParam<resync_case> {};

// Serials 10 and 11 are handed out, then the locks of 12 meet the case's
// answers. A reader that is caught up with the camera finds the frame it
// handed out last as the newest one: it goes on with the serial after it and
// hands out nothing twice, also when the lock error repeats in a later pass.
// A newer serial, or a camera that came back, is where the reader goes on.
TEST_P(FrameSourceResync, HandsOutEachFrameOnce) {
  const resync_case &c = GetParam();
  fake_camera_reset();
  fake_cam.newest = 10;
  int attempts = 0;
  fake_cam.on_lock = [&](int serial) {
    if (serial < 12 || serial > 40)
      return 0;
    return c.lock(serial, attempts++);
  };
  frame_source src;
  frame_source_init(&src, CODEC_H264);
  ASSERT_EQ(frame_source_wait_first(&src), 0);
  ints handed;
  bool caught_up = false;
  for (int pass = 0; pass < 8 && handed.size() < c.handed_out.size(); pass++) {
    if (handed.size() == 2 && !caught_up) {
      fake_cam.newest = 11;
      caught_up = true;
    }
    if (frame_source_next(&src) == 0)
      handed.push_back(src.av.serial);
    // Past the reader's rest after a failed resynchronisation.
    usleep(static_cast<useconds_t>(AV_RESYNC_BACKOFF_USEC) + 1000);
  }
  EXPECT_EQ(handed, c.handed_out);
  frame_source_close(&src);
  EXPECT_TRUE(fake_cam.held.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FrameSourceResync,
    ::testing::Values(
        resync_case{"one_error_then_not_ready",
                    [](int, int attempt) -> int {
                      return attempt == 0 ? AVDATA_NO_MEMORY : attempt == 1 ? AVDATA_NOT_READY : 0;
                    },
                    {10, 11, 12, 13}},
        resync_case{"errors_in_two_passes",
                    [](int, int attempt) -> int { return attempt < 3 ? AVDATA_ERROR_OPERATION : 0; },
                    {10, 11, 12, 13}},
        resync_case{"frames_lost",
                    [](int serial, int attempt) -> int {
                      if (attempt == 0) {
                        fake_cam.newest = 30;
                        return AVDATA_DATA_LOSS;
                      }
                      return serial < 30 ? AVDATA_DATA_LOSS : 0;
                    },
                    {10, 11, 30, 31}},
        resync_case{"camera_back_with_new_serials",
                    [](int, int attempt) -> int {
                      if (attempt > 0)
                        return 0;
                      // The library lets the old camera's frames go with it.
                      fake_cam.held.clear();
                      fake_cam.newest = 3;
                      return AVDATA_NO_CAMERA;
                    },
                    {10, 11, 3, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
