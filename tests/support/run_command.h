// Shell commands run by the tests, such as FFmpeg's tools on written frames.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

// Runs cmd with the shell; out gets its output (both streams). Returns its
// exit status, or -1 when it could not run or did not exit.
inline int run_command(const std::string &cmd, std::string &out) {
  out.clear();
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
