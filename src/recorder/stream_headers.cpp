// Stream headers from the camera's first key frame.
#include "stream_headers.h"

#include <syslog.h>
#include <unistd.h>

#include "pixel_ratio.h"
#include "log.h"
#include "time_usec.h"

namespace {

constexpr int64_t HEADERS_TIMEOUT_USEC = 10 * 1000000;
constexpr useconds_t HEADERS_POLL_USEC = 1000;

}  // namespace

void opal_set_camera_headers(opal_stream *stream, const frame_source *src) {
  AVCodecParameters *par = stream->st->codecpar;
  // A reader of its own, armed at the same first serial: the recording's
  // reader then starts as if nothing had been read.
  frame_source peek = *src;
  uint8_t *headers = nullptr;
  size_t headers_size = 0;
  // Only a container with global headers needs them. For the others the
  // first key frame tells the ratio, or that the pixels are square.
  bool needed = stream->codec->flags & AV_CODEC_FLAG_GLOBAL_HEADER;
  bool key_frame_seen = false;
  int64_t deadline = time_usec() + HEADERS_TIMEOUT_USEC;
  while (!headers && !(key_frame_seen && !needed) && time_usec() < deadline) {
    if (frame_source_next(&peek) != 0) {
      usleep(HEADERS_POLL_USEC);
      continue;
    }
    if (peek.av.frame_type == 1) {
      key_frame_seen = true;
      headers = opal_find_stream_headers(par->codec_id, peek.av.data, peek.av.size, &headers_size);
    }
  }
  frame_source_close(&peek);
  if (!headers && needed)
    log_error(1, 0, "%s(): no %s stream headers in the camera's key frames",
              "opal_set_camera_headers", avcodec_get_name(par->codec_id));
  // The pixels keep the shape the camera's headers give; square when they give none.
  AVRational sar = opal_headers_pixel_ratio(par->codec_id, headers, headers_size);
  if (sar.num > 0) {
    par->sample_aspect_ratio = sar;
    stream->st->sample_aspect_ratio = sar;
  }
  if (!needed) {
    av_free(headers);
    return;
  }
  av_freep(&par->extradata);
  par->extradata = headers;
  par->extradata_size = static_cast<int>(headers_size);
}
