// The code under test ends the process on fatal errors (log_error with a
// non-zero status). The fuzz targets link with --wrap=log_error so that such a
// report throws fuzz_exit instead: the error path runs in-process, and the
// target can tell which message would have ended the program.
#pragma once

#include <string>

struct fuzz_exit {
  int status;
  std::string message;  // the text as formatted, without the errno part
};
