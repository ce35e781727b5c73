// FFmpeg reports failures in its results, not in errno.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

// The system error that an FFmpeg result carries (AVERROR(e) is -e), or 0
// for FFmpeg's own codes, which FFmpeg has already described in its log.
inline int opal_av_errno(int rc) {
  constexpr int max_errno = 4095;
  return rc < 0 && rc >= -max_errno ? -rc : 0;
}
