// Pre-encoding of the simulated camera's loops with libavcodec.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct cam_packet {
  std::vector<uint8_t> bytes;
  bool key;
};

enum cam_video_kind {
  CAM_VIDEO_MJPEG,
  CAM_VIDEO_MPEG4,
  CAM_VIDEO_H264,
};

struct cam_video_params {
  cam_video_kind kind;
  int width;
  int height;
  int fps;
  int gop;
  int frames;     // length of the loop
  int bit_rate;   // ignored for MJPEG
};

// Fills out with one packet per frame. Key frames carry their decoder
// headers, so a reader may start at any of them. Returns false with a
// message in err on failure.
bool cam_encode_video(const cam_video_params &p, std::vector<cam_packet> &out, std::string &err);

// G.711 u-law, one packet of period samples per frame.
bool cam_encode_g711(int rate, int period, int frames, std::vector<cam_packet> &out,
                     std::string &err);
