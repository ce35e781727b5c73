// The camera's stream codecs: ids, names and kinds.
#pragma once

#include "name_table.h"

typedef int frame_codec;

enum : frame_codec {
  CODEC_NONE = 0,
  CODEC_G711 = 1,
  CODEC_AAC = 2,
  CODEC_MJPEG = 3,
  CODEC_MPEG4 = 4,
  CODEC_MPEG4_CIF = 5,
  CODEC_H264 = 6,
  CODEC_H264_CIF = 7,
};

extern const name_value codec_names[];

const char *codec_name(frame_codec codec);
int codec_is_stream(frame_codec codec);
frame_codec codec_from_name(const char *name);
// Whether the camera gives frames of the codec: NONE and AAC have no
// frame-access commands.
int codec_has_frames(frame_codec codec);
// The codec that a command-line word names ("none" only with accept_none).
// Ends the program when the word names no codec, or one that the camera gives
// no frames of; what names the argument in the message.
frame_codec codec_from_arg(const char *what, const char *word, int accept_none);
