// The recorder's output streams: codec ids, stream set-up and encoder opening.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "codec.h"
#include "opal_interface.h"

// A stream and the codec context that describes it to the muxer.
typedef struct opal_stream {
  AVStream *st;
  AVCodecContext *codec;
} opal_stream;

int codec_av_id(frame_codec codec);
opal_stream opal_add_video_stream(AVFormatContext *ctx, int codec_id, const AV_DATA *av, int fps);
opal_stream opal_add_audio_stream(AVFormatContext *ctx, int codec_id, int bit_rate);
void opal_open_av(opal_stream *stream);
void opal_close_av(opal_stream *stream);

// Capture rate and period size from an ALSA hw_params file; fatal when absent.
void opal_read_hw_params(const char *path, int *rate, int *period_size);
