// Clocks of the recorder: wall time and output stream positions.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"

int64_t time_usec(void);
// Seconds of a stream written so far: the pts of its last packet, plus half a
// tick, times its time base; NaN before the first packet.
double stream_position(const AVStream *st, const frame_source *src);
