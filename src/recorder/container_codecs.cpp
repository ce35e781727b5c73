// The muxer's own answer where it has one; the MPEG stream muxers keep no
// codec list, so what they identify of the camera's codecs is listed here.
#include "container_codecs.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Of the camera's codecs, those that the MPEG muxers give a registered
// stream type (transport stream) or a stream id that readers recognise
// (program stream); any other codec becomes private data or is refused.
struct listless_muxer {
  const char *name;
  AVCodecID ids[3];
};

constexpr listless_muxer listless_muxers[] = {
    {"mpegts", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC}},
    {"mpeg", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_NONE}},
    {"vob", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_NONE}},
    {"dvd", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_NONE}},
    {"svcd", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_NONE}},
    {"vcd", {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_NONE}},
};

}  // namespace

bool opal_container_identifies(const AVOutputFormat *fmt, AVCodecID id) {
  // Unofficial compliance: Matroska stores G.711 through its compatibility
  // mapping, which readers identify.
  int answer = avformat_query_codec(fmt, id, FF_COMPLIANCE_UNOFFICIAL);
  if (answer >= 0)
    return answer == 1;
  for (const listless_muxer &m : listless_muxers) {
    if (strcmp(m.name, fmt->name) != 0)
      continue;
    for (AVCodecID known : m.ids)
      if (known == id)
        return true;
    return false;
  }
  // No answer anywhere: the muxer's header decides.
  return true;
}
