// Camera frames as packets, stamped from the camera's millisecond clock.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"

int opal_write_video_frame(AVFormatContext *ctx, AVStream *st, frame_source *src);
int opal_write_audio_frame(AVFormatContext *ctx, AVStream *st, frame_source *src);
