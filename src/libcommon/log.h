// Line-buffered logging to standard error and/or syslog, with error reports.
#pragma once

#include <cstdarg>

enum {
  LOG_DEST_STDERR = 1,
  LOG_DEST_SYSLOG = 2,
};

// Size of a thread's line buffer; a line holds at most LOG_BUFFER_SIZE - 2 characters.
constexpr int LOG_BUFFER_SIZE = 4096;

void log_open(const char *ident, int flags);
void log_close(void);
void log_print(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_append(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_flush(int prio);
void log_error(int status, int errnum, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
