// The argument vector that execv takes, for the tests' own child processes.
#pragma once

#include <string>
#include <vector>

// Points into words, which must outlive it; ends with the NULL that execv needs.
inline std::vector<char *> exec_argv(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}
