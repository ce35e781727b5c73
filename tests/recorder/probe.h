// What ffprobe and ffmpeg make of a recording.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proc.h"

namespace rec_test {

// Runs a program to its end (at most limit_ms), with output files of its own in dir.
inline proc_result run(const std::vector<std::string> &argv, const std::string &dir,
                       const std::vector<std::string> &env = {}, int limit_ms = 40000) {
  static int seq = 0;
  std::string stem = dir + "/run" + std::to_string(seq++);
  child_proc p;
  if (!p.start(argv, env, stem + ".out", stem + ".err"))
    return {};
  return p.wait(limit_ms);
}

using fields = std::map<std::string, std::string>;

struct probe_result {
  bool ok = false;
  std::string error;
  fields format;
  std::vector<fields> streams;
  // The first stream of the type, or an empty record.
  fields stream(const std::string &type) const {
    for (const fields &s : streams)
      if (s.count("codec_type") && s.at("codec_type") == type)
        return s;
    return {};
  }
};

// Streams (with decoded frame and packet counts) and format of a file.
inline probe_result probe(const std::string &file, const std::string &dir) {
  proc_result r = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-count_packets",
                       "-show_entries",
                       "stream=index,codec_type,codec_name,width,height,r_frame_rate,"
                       "nb_read_frames,nb_read_packets,start_time,sample_rate,channels,"
                       "sample_aspect_ratio,display_aspect_ratio,duration:"
                       "format=format_name,duration",
                       file},
                      dir);
  probe_result p;
  p.ok = r.exited && r.status == 0;
  p.error = r.err;
  std::istringstream in(r.out);
  std::string line;
  fields *cur = nullptr;
  bool in_program = false;  // MPEG-TS lists its streams again per program
  while (std::getline(in, line)) {
    if (line == "[PROGRAM]" || line == "[/PROGRAM]") {
      in_program = line == "[PROGRAM]";
      cur = nullptr;
    } else if (in_program) {
      continue;
    } else if (line == "[STREAM]") {
      p.streams.emplace_back();
      cur = &p.streams.back();
    } else if (line == "[FORMAT]") {
      cur = &p.format;
    } else if (line.size() && line[0] == '[') {
      cur = nullptr;
    } else if (cur) {
      size_t eq = line.find('=');
      if (eq != std::string::npos)
        (*cur)[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return p;
}

// Everything that decoding the whole file with ffmpeg printed; empty when clean.
inline std::string decode_errors(const std::string &file, const std::string &dir) {
  proc_result r =
      run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}, dir);
  if (!r.exited || r.status != 0)
    return "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err;
  return r.out + r.err;
}

// Presentation times of the packets of one stream, in seconds; the decoding
// time where the container keeps none (H.264 in AVI).
inline std::vector<double> packet_times(const std::string &file, int stream,
                                        const std::string &dir) {
  proc_result r = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", std::to_string(stream),
                       "-show_entries", "packet=pts_time,dts_time", "-of", "csv=p=0", file},
                      dir);
  std::vector<double> times;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::string pts = line.substr(0, line.find(','));
    std::string dts = line.find(',') == std::string::npos ? "" : line.substr(line.find(',') + 1);
    if (!pts.empty() && pts != "N/A")
      times.push_back(std::stod(pts));
    else if (!dts.empty() && dts != "N/A")
      times.push_back(std::stod(dts));
  }
  return times;
}

inline int to_int(const fields &f, const std::string &key) {
  auto it = f.find(key);
  return it == f.end() || it->second == "N/A" ? -1 : std::stoi(it->second);
}

inline double to_double(const fields &f, const std::string &key) {
  auto it = f.find(key);
  return it == f.end() || it->second == "N/A" ? -1.0 : std::stod(it->second);
}

}  // namespace rec_test

namespace rec_test {

// The bytes of an ffprobe "-show_data" hex dump that follows "key=".
inline std::vector<uint8_t> dump_bytes(const std::string &text, const std::string &key) {
  std::vector<uint8_t> bytes;
  size_t pos = text.find(key + "=\n");
  if (pos == std::string::npos)
    return bytes;
  std::istringstream in(text.substr(pos + key.size() + 2));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos)
      break;
    // Hex groups end where two blanks set off the characters.
    std::string hex = line.substr(colon + 2, line.find("  ", colon + 2) - colon - 2);
    std::string digits;
    for (char c : hex)
      if (c != ' ')
        digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The container's codec headers of a stream, and the bytes of its first packet.
struct stream_data {
  std::vector<uint8_t> extradata;
  std::vector<uint8_t> first_packet;
};

inline stream_data read_stream_data(const std::string &file, int stream, const std::string &dir) {
  stream_data d;
  proc_result s = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", std::to_string(stream),
                       "-show_entries", "stream=extradata", "-show_data", file},
                      dir);
  d.extradata = dump_bytes(s.out, "extradata");
  proc_result p = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", std::to_string(stream),
                       "-read_intervals", "%+#1", "-show_entries", "packet=data", "-show_data", file},
                      dir);
  d.first_packet = dump_bytes(p.out, "data");
  return d;
}

inline bool contains(const std::vector<uint8_t> &haystack, const std::vector<uint8_t> &needle) {
  return !needle.empty() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
             haystack.end();
}

}  // namespace rec_test
