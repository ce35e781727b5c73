// Codec ids, their display names and their command-line names.
#include "codec.h"

const name_value codec_names[] = {
    {"none", CODEC_NONE},
    {"g711", CODEC_G711},
    {"aac", CODEC_AAC},
    {"jpeg", CODEC_MJPEG},
    {"mjpeg", CODEC_MJPEG},
    {"mpeg4", CODEC_MPEG4},
    {"mpeg4_cif", CODEC_MPEG4_CIF},
    {"h264", CODEC_H264},
    {"h264_cif", CODEC_H264_CIF},
    {nullptr, 0},
};

namespace {

constexpr const char *codec_display[] = {
    "NONE", "G711", "AAC", "MJPEG", "MPEG4", "MPEG4_CIF", "H264", "H264_CIF",
};

}  // namespace

const char *codec_name(frame_codec codec) {
  if (codec < CODEC_G711 || codec > CODEC_H264_CIF)
    return codec_display[CODEC_NONE];
  return codec_display[codec];
}

int codec_is_stream(frame_codec codec) { return codec >= CODEC_MPEG4 && codec <= CODEC_H264_CIF; }

frame_codec codec_from_name(const char *name) {
  int value = CODEC_NONE;
  if (name_table_lookup(codec_names, name, &value) == 1)
    return value;
  return CODEC_NONE;
}
