// Trace lines of the HTTP server process, gated by its own verbosity.
#pragma once

#include <syslog.h>

#include <cstddef>

#include "log.h"

extern size_t opt_httpd_verbose;

// Writes "NAME() WHAT" when the server's verbosity is above the gate.
inline void httpd_trace(size_t above, const char *name, const char *what) {
  if (opt_httpd_verbose > above)
    log_print(LOG_ERR, "%s() %s", name, what);
}
