// Whether a container can hold a codec so that players identify it.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// False when the muxer cannot store the codec, or would store it as private
// data without an identifier (MJPEG or G.711 in an MPEG transport stream).
bool opal_container_identifies(const AVOutputFormat *fmt, AVCodecID id);
