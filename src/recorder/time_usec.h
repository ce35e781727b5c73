// Clocks of the recorder: wall time and output stream positions.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

int64_t time_usec(void);
// Position of a stream in its time base: end of the last packet plus half a tick.
double stream_position(const AVStream *st);
