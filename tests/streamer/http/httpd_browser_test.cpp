// A browser shows the MJPEG stream in an <img>: headless Chromium screenshots.
#include <gtest/gtest.h>

#include <cmath>

#include "httpd_env.h"

using namespace httpd_env;

namespace {

// The img is shown at pic_w by pic_h, and with a zero body margin it fills the top-left corner of
// the shot_w by shot_h screenshot.
constexpr int shot_w = 800, shot_h = 600;
constexpr int pic_w = 640, pic_h = 480;

// Takes a screenshot of the page and returns it as RGB24 bytes.
std::string screenshot(const temp_dir &dir, const std::string &page, const std::string &name) {
  // Each shot gets its own profile directory, so the two Chromium runs share no state.
  std::string profile = dir.file(name + "-profile");
  std::filesystem::create_directory(profile);
  std::string png = dir.file(name + ".png");
  int st = run_tool({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile, "--hide-scrollbars",
                     "--window-size=" + std::to_string(shot_w) + "," + std::to_string(shot_h), "--timeout=10000",
                     "--screenshot=" + png, "file://" + page},
                    dir.file(name + ".out"), dir.file(name + ".err"), 45000);
  // An empty string makes the caller's size assertion fail and print Chromium's error output.
  if (st < 0 || !std::filesystem::exists(png))
    return "";
  std::string rgb = dir.file(name + ".rgb");
  // The PNG becomes raw rgb24, 3 bytes per pixel in rows of shot_w pixels, which is the layout
  // picture_stats indexes.
  run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", rgb},
           dir.file(name + ".ff.out"), dir.file(name + ".ff.err"), 20000);
  return read_file(rgb);
}

// Mean and spread of the grey levels in the picture's area.
void picture_stats(const std::string &rgb, double &mean, double &spread) {
  double sum = 0, sq = 0;
  int n = 0;
  for (int y = 0; y < pic_h; y++)
    for (int x = 0; x < pic_w; x++) {
      // Rows are shot_w pixels wide, not pic_w; for example, x = 1 and y = 1 gives (800 + 1) * 3 =
      // 2403.
      size_t i = (static_cast<size_t>(y) * shot_w + x) * 3;
      double g = (static_cast<unsigned char>(rgb[i]) + static_cast<unsigned char>(rgb[i + 1]) +
                  static_cast<unsigned char>(rgb[i + 2])) /
                 3.0;
      sum += g;
      sq += g * g;
      n++;
    }
  mean = sum / n;
  // Population standard deviation, from the mean of the squares minus the squared mean.
  spread = std::sqrt(sq / n - mean * mean);
}

TEST(HttpdBrowser, ChromiumShowsTheLiveStream) {
  temp_dir dir;
  camera cam;
  ASSERT_TRUE(cam.start(dir, {"--loop-seconds", "30", "--fps", "10"})) << cam.error();
  streamer str;
  ASSERT_TRUE(str.start(dir, cam, {"-codec", "mjpeg"})) << str.err();
  std::string page = dir.file("page.html");
  write_file(page, "<html><body style=\"margin:0;background:#fff\"><img src=\"" + str.url() +
                       "\" width=\"640\" height=\"480\"></body></html>\n");

  std::string first = screenshot(dir, page, "first");
  ASSERT_EQ(first.size(), static_cast<size_t>(shot_w * shot_h * 3)) << read_file(dir.file("first.err"));
  // At 10 frames a second, 1.5 s is about 15 frames between shots, far less than the 30 s loop, so
  // the later shot cannot show the same frame again.
  sleep_ms(1500);
  std::string later = screenshot(dir, page, "later");
  ASSERT_EQ(later.size(), static_cast<size_t>(shot_w * shot_h * 3)) << read_file(dir.file("later.err"));

  // A picture, not a white page or a broken-image icon.
  for (const std::string *shot : {&first, &later}) {
    double mean, spread;
    picture_stats(*shot, mean, spread);
    // A mean under 240 rules out a white page; a spread over 20 rules out a flat area such as an
    // icon on white.
    EXPECT_LT(mean, 240.0);
    EXPECT_GT(spread, 20.0);
  }
  // The later shot shows another frame of the moving picture.
  size_t differing = 0;
  for (int y = 0; y < pic_h; y++)
    for (int x = 0; x < pic_w; x++) {
      size_t i = (static_cast<size_t>(y) * shot_w + x) * 3;
      // Compares the first byte of each pixel in the picture area between the two shots.
      if (std::abs(first[i] - later[i]) > 30)
        differing++;
    }
  EXPECT_GT(differing, 100u);
}

}  // namespace
