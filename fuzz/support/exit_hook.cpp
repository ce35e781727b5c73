#include "exit_hook.h"

#include <cstdarg>
#include <cstdio>

// Stands in for log_error(int, int, const char *, ...) at link time.
extern "C" void __wrap__Z9log_erroriiPKcz(int status, int, const char *fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  // Formatting still runs, so a bad argument to the message shows here too.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (status != 0)
    throw fuzz_exit{status, text};
}
