// The simulated camera's picture and sound.
#pragma once

#include <stdint.h>

#include <span>

// A moving test picture in planar YUV 4:2:0 with the frame number drawn in
// the top-left corner. Planes are w*h, (w/2)*(h/2), (w/2)*(h/2) with the
// given line sizes.
void cam_pattern_picture(uint8_t *y, int ly, uint8_t *u, int lu, uint8_t *v, int lv, int w, int h,
                         int frame);

// Samples first .. first+out.size()-1 of a tone whose whole number of
// cycles fits the loop of loop_samples, so that the loop repeats seamlessly.
void cam_pattern_tone(std::span<int16_t> out, long first, long loop_samples, int rate);
