// Camera frames as packets, stamped from the camera's millisecond clock.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"

// The writers return 0 for a frame written, OPAL_FRAME_LEFT_OUT for one they
// leave out (video before its stream's key frame, a pts that does not
// advance), or FFmpeg's negative result when writing failed.
constexpr int OPAL_FRAME_LEFT_OUT = 1;

int opal_write_video_frame(AVFormatContext *ctx, AVStream *st, frame_source *src);
int opal_write_audio_frame(AVFormatContext *ctx, AVStream *st, frame_source *src);
