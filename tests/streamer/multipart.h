// Splits the streamer's multipart output into parts, checking the framing.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct mp_part {
  std::string head;  // as sent, from the boundary line to the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  const std::string *header(const std::string &name) const {
    for (const auto &h : headers)
      if (h.first == name)
        return &h.second;
    return nullptr;
  }
  // The header's value; empty when the part has none.
  std::string value(const std::string &name) const {
    const std::string *v = header(name);
    return v ? *v : "";
  }
};

// Every part is "--B" CRLF, header lines, CRLF, Content-Length bytes, CRLF;
// after the last part comes "--B--" CRLF CRLF and nothing else. Returns an
// empty text when the data follows that, else what broke it. With cut_off the
// data is what was read of an endless stream: it may end anywhere in a part,
// and the part cut short is left out.
inline std::string mp_split(const std::string &data, const std::string &boundary, std::vector<mp_part> &parts,
                            bool cut_off = false) {
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "--" + boundary + "--\r\n\r\n";
  size_t at = 0;
  for (;;) {
    if (data.compare(at, std::string::npos, close) == 0)
      return "";
    size_t left = data.size() - at;
    if (cut_off && left < open.size() && open.compare(0, left, data, at) == 0)
      return "";
    if (data.compare(at, open.size(), open) != 0)
      return "no boundary line at offset " + std::to_string(at);
    size_t start = at;
    at += open.size();
    mp_part part;
    for (;;) {
      size_t eol = data.find("\r\n", at);
      if (eol == std::string::npos)
        return cut_off ? "" : "unterminated header line at offset " + std::to_string(at);
      std::string line = data.substr(at, eol - at);
      at = eol + 2;
      if (line.empty())
        break;
      size_t colon = line.find(": ");
      if (colon == std::string::npos)
        return "bad header line: " + line;
      part.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::string *len = part.header("Content-Length");
    if (!len)
      return "part without Content-Length at offset " + std::to_string(at);
    size_t n = std::strtoul(len->c_str(), nullptr, 10);
    if (n > data.size() - at || data.size() - at - n < 2)
      return cut_off ? "" : "part body runs past the end at offset " + std::to_string(at);
    part.head = data.substr(start, at - start);
    part.body = data.substr(at, n);
    at += n;
    if (data.compare(at, 2, "\r\n") != 0)
      return "part body not followed by CRLF at offset " + std::to_string(at);
    at += 2;
    parts.push_back(std::move(part));
  }
}

// Takes the whole parts from the front of a stream that is still arriving,
// leaving the part in progress in `pending`; returns what mp_split returns.
inline std::string mp_take(std::string &pending, const std::string &boundary, std::vector<mp_part> &parts) {
  std::vector<mp_part> got;
  std::string error = mp_split(pending, boundary, got, true);
  size_t used = 0;
  for (mp_part &p : got) {
    used += p.head.size() + p.body.size() + 2;
    parts.push_back(std::move(p));
  }
  pending.erase(0, used);
  return error;
}
