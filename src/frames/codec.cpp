// Codec ids, their display names and their command-line names.
#include "codec.h"

#include "log.h"

// Rows for name_table_lookup, matched without regard to case and ended by the null row; "jpeg" and
// "mjpeg" both give CODEC_MJPEG.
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

struct codec_info {
  const char *display;
  bool has_frames;  // the camera interface has frame-access commands for it
};

// Indexed by codec id, so the rows must stay in the enum's order, 0 to 7.
constexpr codec_info codec_infos[] = {
    {"NONE", false},  {"G711", true},      {"AAC", false},  {"MJPEG", true},
    {"MPEG4", true},  {"MPEG4_CIF", true}, {"H264", true},  {"H264_CIF", true},
};

const codec_info &codec_info_of(frame_codec codec) {
  // Ids outside G711..H264_CIF fall back to the NONE row, so 9 shows as "NONE" and has no frames.
  if (codec < CODEC_G711 || codec > CODEC_H264_CIF)
    return codec_infos[CODEC_NONE];
  return codec_infos[codec];
}

}  // namespace

const char *codec_name(frame_codec codec) { return codec_info_of(codec).display; }

int codec_has_frames(frame_codec codec) { return codec_info_of(codec).has_frames; }

// Ids 4 to 7 only, which needs the four stream codecs to stay adjacent in the enum.
int codec_is_stream(frame_codec codec) { return codec >= CODEC_MPEG4 && codec <= CODEC_H264_CIF; }

frame_codec codec_from_name(const char *name) {
  int value = CODEC_NONE;
  // Unknown names and "none" both give CODEC_NONE.
  if (name_table_lookup(codec_names, name, &value) == 1)
    return value;
  return CODEC_NONE;
}

frame_codec codec_from_arg(const char *what, const char *word, int accept_none) {
  int value = CODEC_NONE;
  // Either failure ends the program, so "none" returns only when accept_none is set, and AAC,
  // which is known but frameless, never returns.
  if (!name_table_lookup(codec_names, word, &value) || (value == CODEC_NONE && !accept_none))
    log_error(1, 0, "%s: %s is not recognized", what, word);
  // Without frame-access commands a reader would wait for ever.
  if (value != CODEC_NONE && !codec_has_frames(value))
    log_error(1, 0, "%s: the camera gives no frames of this codec", word);
  return value;
}
