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
