// Helpers of both frames test executables. Header-only: the scripted camera
// (fake_camera.cpp) cannot be linked into the test against the real library.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "av_access.h"

// The av_cmd_table row (AV_CMD_*) of a command, or -1; command 0 (NONE,
// AAC) is no operation.
inline int av_cmd_row(int command) {
  if (command == 0)
    return -1;
  for (int row = 0; row < 4; row++)
    for (int codec = 1; codec < 8; codec++)
      if (av_cmd_table[row * 8 + codec] == command)
        return row;
  return -1;
}

// Collects what the process writes to descriptor 2 until text() or the end
// of its scope.
class stderr_capture {
 public:
  stderr_capture() {
    fflush(stderr);
    char path[] = "/tmp/frames-stderr-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0)
      abort();
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~stderr_capture() {
    restore();
    close(file_);
  }
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;

  // Ends the capture (so that later messages reach the log) and returns it.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0)
      return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int file_ = -1;
};
