// Test picture and tone of the simulated camera.
#include "cam_pattern.h"

#include <math.h>
#include <string.h>

namespace {

// 5x7 digits, one byte per row, bit 4 the leftmost pixel.
constexpr uint8_t digit_font[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Only the lowest five decimal digits of the frame number are drawn, so 123456 shows as 23456.
constexpr int counter_digits = 5;

// Paints a rectangle clipped to the picture, with a negative origin clipped to 0; each chroma
// sample is covered by four luma pixels, so it is written up to four times with the same value.
void fill_rect(uint8_t *y, int ly, uint8_t *u, int lu, uint8_t *v, int lv, int w, int h, int x0,
               int y0, int rw, int rh, uint8_t cy, uint8_t cu, uint8_t cv) {
  for (int r = y0 < 0 ? 0 : y0; r < y0 + rh && r < h; r++)
    for (int c = x0 < 0 ? 0 : x0; c < x0 + rw && c < w; c++) {
      y[r * ly + c] = cy;
      u[(r / 2) * lu + c / 2] = cu;
      v[(r / 2) * lv + c / 2] = cv;
    }
}

}  // namespace

void cam_pattern_picture(uint8_t *y, int ly, uint8_t *u, int lu, uint8_t *v, int lv, int w, int h,
                         int frame) {
  // Diagonal luma ramp that scrolls, over eight chroma bars.
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) y[r * ly + c] = static_cast<uint8_t>(48 + ((c + r + 4 * frame) & 127));
  // Row i of the ramp has luma values from 48 to 175 because of the & 127; these two tables give
  // the U and V values of the eight vertical colour bars.
  static constexpr uint8_t bars_u[8] = {128, 44, 156, 72, 184, 100, 212, 128};
  static constexpr uint8_t bars_v[8] = {128, 142, 44, 58, 198, 212, 114, 128};
  for (int r = 0; r < h / 2; r++)
    for (int c = 0; c < w / 2; c++) {
      // Maps a chroma column to a bar from 0 to 7; with w = 640 there are 320 chroma columns and
      // 40 per bar, and the guard avoids a division by zero when w is below 2.
      int bar = (c * 8) / (w / 2 > 0 ? w / 2 : 1);
      u[r * lu + c] = bars_u[bar & 7];
      v[r * lv + c] = bars_v[bar & 7];
    }
  // A box that bounces left and right.
  int bw = w / 8, bh = h / 6;
  int span = w - bw > 1 ? w - bw : 1;
  // The box moves 8 pixels per frame around a cycle of 2 * span; the second half is mirrored so it
  // travels back; with w = 640, bw = 80 and span = 560, frame 100 gives pos 800 and bx 320.
  int pos = (frame * 8) % (2 * span);
  int bx = pos < span ? pos : 2 * span - pos;
  fill_rect(y, ly, u, lu, v, lv, w, h, bx, h / 2 - bh / 2, bw, bh, 235, 128, 128);

  // The frame number, white on black.
  int scale = h / 60 > 2 ? h / 60 : 2;
  // Each digit cell is 6 scale units wide (5 glyph columns and a gap); with h = 480, scale is 8,
  // cw is 48 and the black background is 256 by 72 pixels.
  int cw = 6 * scale;
  fill_rect(y, ly, u, lu, v, lv, w, h, 0, 0, counter_digits * cw + 2 * scale, 9 * scale, 16, 128,
            128);
  int n = frame;
  // Digits are drawn from the rightmost cell leftwards, so small numbers show leading zeros.
  for (int d = counter_digits - 1; d >= 0; d--, n /= 10) {
    const uint8_t *glyph = digit_font[n % 10];
    int gx = scale + d * cw, gy = scale;
    for (int gr = 0; gr < 7; gr++)
      for (int gc = 0; gc < 5; gc++)
        if (glyph[gr] & (0x10 >> gc))
          fill_rect(y, ly, u, lu, v, lv, w, h, gx + gc * scale, gy + gr * scale, scale, scale, 235,
                    128, 128);
  }
}

// The frequency is rounded so a whole number of cycles fits the loop: at rate 8000 with a
// 16128-sample loop, cycles = round(887.04) = 887, about 439.98 Hz.
void cam_pattern_tone(std::span<int16_t> out, long first, long loop_samples, int rate) {
  // About 440 Hz, rounded to whole cycles per loop.
  long cycles = lround(440.0 * static_cast<double>(loop_samples) / rate);
  // Very short loops still get at least one cycle.
  if (cycles < 1) cycles = 1;
  for (size_t i = 0; i < out.size(); i++) {
    // Taking the sample index modulo the loop length makes each value depend only on its position
    // in the loop; the amplitude is 8000 out of the int16 range.
    long n = (first + static_cast<long>(i)) % loop_samples;
    double phase = 2.0 * M_PI * static_cast<double>(cycles) * static_cast<double>(n) /
                   static_cast<double>(loop_samples);
    out[i] = static_cast<int16_t>(lrint(8000.0 * sin(phase)));
  }
}
