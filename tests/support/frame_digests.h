// Pictures compared with the camera's own. camera-sim replays one encoded
// loop, so every picture of a correctly decoded stream is one of the loop's;
// a frame written without the frames it refers to decodes to a picture the
// loop does not hold (decoders conceal the damage and report nothing).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_lib.h"
#include "camera_sim.h"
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

// The bytes of `count` frames of s from its newest on, one string per frame,
// as the camera library gives them to this process (a lib_session must be
// open); empty on failure.
inline std::vector<std::string> camera_frames(const stream_cmds &s, int count) {
  std::vector<std::vector<uint8_t>> bytes;
  if (!wait_serial(s, 0) || !collect_frames(s, newest(s).serial, count, bytes))
    return {};
  std::vector<std::string> frames;
  for (const auto &b : bytes)
    frames.emplace_back(b.begin(), b.end());
  return frames;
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

// A place where a decoded run leaves the camera's loop order.
struct loop_break {
  size_t at;    // place in the run
  int picture;  // place of that picture in the loop; -1: not in the loop
};

// Where got is not an unbroken run of the loop, a clean capture that starts
// at its key frame: a first picture other than the key frame, and each
// picture that is not the one after the picture before it (missing, twice,
// or not the camera's).
inline std::vector<loop_break> loop_breaks(const std::vector<std::string> &got,
                                           const std::vector<std::string> &loop) {
  std::map<std::string, int> place;
  for (size_t i = 0; i < loop.size(); i++)
    place.emplace(loop[i], static_cast<int>(i));
  std::vector<loop_break> breaks;
  int expected = 0;
  for (size_t k = 0; k < got.size(); k++) {
    auto it = place.find(got[k]);
    int picture = it == place.end() ? -1 : it->second;
    if (picture != expected)
      breaks.push_back({k, picture});
    expected = picture < 0 ? -1 : (picture + 1) % static_cast<int>(loop.size());
  }
  return breaks;
}

// What is wrong with got as a reader's run across a fault; empty when
// nothing is. After a lock error the run is unbroken; after frames that the
// camera lost it starts again, and only, at the key frame.
inline std::string run_across_fault(const std::vector<std::string> &got,
                                    const std::vector<std::string> &loop, bool frames_lost) {
  std::vector<loop_break> breaks = loop_breaks(got, loop);
  if (frames_lost && breaks.empty())
    return "no new start after the lost frames";
  std::string text;
  for (const loop_break &b : breaks)
    if (!frames_lost || b.picture != 0)
      text += "picture " + std::to_string(b.at) + " is the loop's " + std::to_string(b.picture) + "; ";
  return text;
}

// What is wrong with got as an unbroken run of the loop from wherever it
// starts (JPEG and G.711 readers start at the camera's current frame); empty
// when nothing is.
inline std::string run_from_current_frame(const std::vector<std::string> &got,
                                          const std::vector<std::string> &loop) {
  if (got.empty())
    return "nothing to compare";
  auto first = std::find(loop.begin(), loop.end(), got[0]);
  if (first == loop.end())
    return "picture 0 is not the camera's";
  std::vector<std::string> from_there(first, loop.end());
  from_there.insert(from_there.end(), loop.begin(), first);
  return run_across_fault(got, from_there, false);
}

// Whether a reader's log (-v 3) shows a lock error met while it was caught up
// with the camera: the newest frame it then found was older than the one it
// had asked for. A reader of the camera's current frame (JPEG, G.711) asks
// for the newest, which it is also caught up with when it is still the newest.
inline bool caught_up_lock_error_in(const std::string &log, bool current_frame_reader = false) {
  static const std::regex failure(R"(lock serial +(\d+) \.\.\. failed: [^\n]*\n[^\n]*get new serial \.\.\. +(\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), failure); it != std::sregex_iterator(); ++it) {
    long asked = std::stol((*it)[1]), newest = std::stol((*it)[2]);
    if (newest < asked || (current_frame_reader && newest == asked))
      return true;
  }
  return false;
}

// Meets a reader with lock errors on a stream of the camera (its main stream
// unless told), one at a time, until its log shows one met while it was
// caught up with the camera: an error met just as the camera publishes the
// frame asked for is no such case. pause(ms) lets the reader run, log() reads
// its log; at most `tries` errors.
inline bool lock_error_while_caught_up(camera_sim &cam, const std::function<void(int ms)> &pause,
                                       const std::function<std::string()> &log, int tries = 5,
                                       const std::string &stream = "main") {
  const bool current_frame_reader = stream == "g711" || stream == "mjpeg";
  for (int i = 0; i < tries; i++) {
    if (cam.inject_lock_error(stream, 1, -103) != 0)
      return false;
    pause(300);
    if (caught_up_lock_error_in(log(), current_frame_reader))
      return true;
  }
  return false;
}

}  // namespace camera_test
