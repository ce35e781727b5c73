// Wall clock in microseconds, the position of an output stream and the polling sleep.
#include "time_usec.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "av_access.h"

int64_t time_usec(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// From the recorder's own stamps: FFmpeg's idea of a stream's end is an
// internal that newer versions no longer keep up to date. Half a tick more,
// so that a position never equals a whole duration.
double stream_position(const AVStream *st, const frame_source *src) {
  if (src->last_pts == FRAME_SOURCE_NO_PTS)
    return NAN;
  return (static_cast<double>(src->last_pts) + 0.5) * st->time_base.num / st->time_base.den;
}

// usleep takes 32 bits at most. Other signals than a stop signal do not
// shorten the pause: nanosleep leaves what remains of it.
void sleep_usec(size_t usec) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(usec / 1000000);
  left.tv_nsec = static_cast<long>(usec % 1000000 * 1000);
  while (nanosleep(&left, &left) < 0 && errno == EINTR && stop_signal == 0) {
  }
}
