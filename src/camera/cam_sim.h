// camera-sim: the simulated camera service.
#pragma once

#include <string>

struct cam_options {
  std::string instance = "default";
  int fps = 30;
  int width = 640, height = 480;          // main channel and MJPEG
  int cif_width = 352, cif_height = 288;  // CIF channel
  int gop = 30;
  int loop_seconds = 2;
  int slots = 64;
  bool main_h264 = true;  // else MPEG-4
  bool cif_h264 = true;
  int main_bit_rate = 1000000;
  int cif_bit_rate = 384000;
  int rate = 8000;   // audio sample rate
  int period = 256;  // samples per audio frame
  std::string hw_params;
  int start_delay_ms = 0;
  int ready_fd = -1;
};

// Runs the camera until SIGINT or SIGTERM; returns the exit status.
int cam_run(const cam_options &opt);

// Control commands on a running instance; each returns the exit status.
int cam_control_status(const std::string &instance);
int cam_control_inject_lock(const std::string &instance, int stream, int count, int code);
int cam_control_drop(const std::string &instance, int stream, int count);
int cam_control_pause(const std::string &instance, bool paused);
int cam_control_cleanup(const std::string &instance);
