// Wall clock in microseconds and the position of an output stream.
#include "time_usec.h"

#include <sys/time.h>

int64_t time_usec(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

double stream_position(const AVStream *st) {
  // The muxer keeps the end of the last packet submitted; before the first
  // one it has none, which counts as 0.
  int64_t end = av_stream_get_end_pts(st);
  if (end == AV_NOPTS_VALUE)
    end = 0;
  return static_cast<double>(end) + 0.5;
}
