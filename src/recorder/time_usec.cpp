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

// usleep takes 32 bits at most. The pause goes in slices, so that a stop
// signal that came just before it ends a long one soon all the same; other
// signals do not shorten it.
void sleep_usec(size_t usec) {
  constexpr size_t SLICE_USEC = 100000;
  while (usec > 0 && stop_signal == 0) {
    size_t slice = usec < SLICE_USEC ? usec : SLICE_USEC;
    usec -= slice;
    struct timespec left = {0, static_cast<long>(slice * 1000)};
    while (nanosleep(&left, &left) < 0 && errno == EINTR && stop_signal == 0) {
    }
  }
}
