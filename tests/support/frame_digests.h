// Pictures compared with the camera's own. camera-sim replays one encoded
// loop, so every picture of a correctly decoded stream is one of the loop's;
// a frame written without the frames it refers to decodes to a picture the
// loop does not hold (decoders conceal the damage and report nothing).
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_lib.h"
#include "run_command.h"

namespace camera_test {

// One md5 per decoded picture of the file's first video stream, in order.
// format names the demuxer of a bare elementary stream ("h264", "m4v"); empty
// for a container. Empty when ffmpeg fails.
inline std::vector<std::string> picture_digests(const std::string &file,
                                                const std::string &format = "") {
  std::string cmd = "ffmpeg -nostdin -v error";
  if (!format.empty())
    cmd += " -f " + format;
  cmd += " -i '" + file + "' -map 0:v:0 -f framemd5 -";
  std::string out;
  if (run_command(cmd, out) != 0)
    return {};
  std::vector<std::string> digests;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    size_t comma = line.rfind(',');
    if (comma != std::string::npos)
      digests.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
  }
  return digests;
}

// The camera's own stream: `frames` frames of s from a key frame on, in
// serial order, as the camera library gives them to this process (a
// lib_session must be open), written one after the other to path.
inline bool capture_camera_stream(const stream_cmds &s, int frames, const std::string &path) {
  int first = wait_key_frame(s);
  std::vector<std::vector<uint8_t>> bytes;
  if (first < 0 || !collect_frames(s, first, frames, bytes))
    return false;
  write_frames(path, bytes);
  return true;
}

// The pictures of got that the clean capture does not hold: damaged ones.
inline size_t foreign_pictures(const std::vector<std::string> &got,
                               const std::vector<std::string> &clean) {
  std::set<std::string> known(clean.begin(), clean.end());
  size_t n = 0;
  for (const std::string &d : got)
    n += known.count(d) == 0;
  return n;
}

}  // namespace camera_test
