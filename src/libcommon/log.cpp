// Per-thread line buffer, emitted to standard error and/or syslog.
#include "log.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xalloc.h"

namespace {

// The text so far runs from start to cur, where cur sits on its NUL.
struct log_buffer {
  char *start;
  char *cur;
};

// Standard error by default, so lines logged before log_open are still seen.
int log_flags = LOG_DEST_STDERR;
char *log_ident = nullptr;
pthread_once_t log_once = PTHREAD_ONCE_INIT;
pthread_key_t log_key;

// Destructor for the thread key: it frees each thread's buffer when that thread exits.
void log_buffer_free(void *arg) {
  auto *buf = static_cast<log_buffer *>(arg);
  free(buf->start);
  free(buf);
}

void log_key_init(void) { pthread_key_create(&log_key, log_buffer_free); }

// The buffer is made on a thread's first log call; the zero fill makes it an empty line.
log_buffer *log_buffer_get(void) {
  pthread_once(&log_once, log_key_init);
  auto *buf = static_cast<log_buffer *>(pthread_getspecific(log_key));
  if (buf)
    return buf;
  buf = static_cast<log_buffer *>(xmalloc(sizeof *buf));
  buf->start = static_cast<char *>(xmalloc(LOG_BUFFER_SIZE));
  memset(buf->start, 0, LOG_BUFFER_SIZE);
  buf->cur = buf->start;
  pthread_setspecific(log_key, buf);
  return buf;
}

__attribute__((format(printf, 2, 0))) void log_vappend(int prio, const char *fmt, va_list ap) {
  log_buffer *buf = log_buffer_get();
  // The last byte of the area is never written: at most
  // LOG_BUFFER_SIZE - 2 characters plus their NUL.
  size_t room = static_cast<size_t>(buf->start + (LOG_BUFFER_SIZE - 1) - buf->cur);
  // vsnprintf returns the full length it wanted, not what fit, so with room 10 and n 25 the nine
  // characters placed advance cur and the rest is lost.
  int n = vsnprintf(buf->cur, room, fmt, ap);
  if (n > 0) {
    size_t placed = static_cast<size_t>(n);
    if (placed >= room)
      placed = room ? room - 1 : 0;
    buf->cur += placed;
    *buf->cur = '\0';
  }
  // Once any newline is present the whole buffer goes out as one message.
  if (strchr(buf->start, '\n'))
    log_flush(prio);
}

}  // namespace

void log_flush(int prio) {
  log_buffer *buf = log_buffer_get();
  if (buf->start[0] == '\0')
    return;
  // Only the last newline is cut off, so earlier newlines stay inside the message.
  char *nl = strrchr(buf->start, '\n');
  if (nl)
    *nl = '\0';
  if (log_flags & LOG_DEST_SYSLOG)
    syslog(prio, "%s", buf->start);
  if (log_flags & LOG_DEST_STDERR) {
    if (log_ident && log_ident[0])
      fprintf(stderr, "%s: ", log_ident);
    fputs(buf->start, stderr);
    fputc('\n', stderr);
    fflush(stderr);
  }
  buf->start[0] = '\0';
  buf->cur = buf->start;
}

void log_open(const char *ident, int flags) {
  // Closing first frees an ident from an earlier log_open.
  log_close();
  if (ident)
    log_ident = strdup(ident);
  // Flags naming neither destination fall back to standard error.
  if (!(flags & (LOG_DEST_STDERR | LOG_DEST_SYSLOG)))
    flags = LOG_DEST_STDERR;
  log_flags = flags;
  if (log_flags & LOG_DEST_SYSLOG)
    openlog(ident, 0, LOG_USER);
  if (log_flags & LOG_DEST_STDERR) {
    fflush(stderr);
    setlinebuf(stderr);
  }
}

void log_close(void) {
  log_flush(LOG_ERR);
  if (log_flags & LOG_DEST_SYSLOG)
    closelog();
  if (log_flags & LOG_DEST_STDERR)
    fflush(stderr);
  if (log_ident) {
    free(log_ident);
    log_ident = nullptr;
  }
}

void log_print(int prio, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vappend(prio, fmt, ap);
  va_end(ap);
  log_flush(prio);
}

void log_append(int prio, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vappend(prio, fmt, ap);
  va_end(ap);
}

// Any errnum is appended as its strerror text, and the line is flushed before a non-zero status
// exits.
void log_error(int status, int errnum, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vappend(LOG_ERR, fmt, ap);
  va_end(ap);
  if (errnum != 0)
    log_append(LOG_ERR, ": %s", strerror(errnum));
  log_flush(LOG_ERR);
  if (status != 0)
    exit(status);
}
