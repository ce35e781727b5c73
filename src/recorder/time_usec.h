// Clocks of the recorder: wall time, output stream positions and the polling sleep.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"

int64_t time_usec(void);
// Seconds of a stream written so far: the pts of its last packet, plus half a
// tick, times its time base; NaN before the first packet.
double stream_position(const AVStream *st, const frame_source *src);
// Sleeps usec microseconds, however many; a stop signal ends it early.
void sleep_usec(size_t usec);
