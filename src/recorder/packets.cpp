// Camera frames as packets: pts from the milliseconds since the stream's first frame.
#include "packets.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "av_errno.h"
#include "log.h"

namespace {

// Milliseconds since the stream's first frame, as a signed 32-bit difference,
// so that a wrap of the camera's clock does not disturb it.
int64_t frame_pts(const AVStream *st, const frame_source *src) {
  int32_t ms = static_cast<int32_t>(src->av.timestamp - src->first_ts);
  return av_rescale_q(static_cast<int64_t>(ms), AVRational{1, 1000}, st->time_base);
}

// The packet points at the locked frame in the camera's memory: no copy here,
// the interleaver copies what it keeps.
void fill_packet(AVPacket *pkt, const AVStream *st, const frame_source *src, int64_t pts) {
  pkt->pts = pts;
  pkt->dts = pts - 1;
  pkt->data = src->av.data;
  pkt->size = static_cast<int>(src->av.size);
  pkt->stream_index = st->index;
}

// What av_init_packet did: no buffer, no side data, unknown position.
void init_packet(AVPacket *pkt) {
  memset(pkt, 0, sizeof *pkt);
  pkt->pts = AV_NOPTS_VALUE;
  pkt->dts = AV_NOPTS_VALUE;
  pkt->pos = -1;
  pkt->time_base = AVRational{0, 1};
}

// A pts that does not advance is skipped; only when both values are positive.
bool not_monotonic(const frame_source *src, int64_t pts) {
  return src->last_pts > 0 && pts > 0 && pts <= src->last_pts;
}

// Stamps the frame and hands it to the interleaver, unless its pts does not
// advance; writer and line name the caller in the skip message.
int write_stamped(AVFormatContext *ctx, AVStream *st, frame_source *src, AVPacket *pkt, const char *writer,
                  int line, const char *failure) {
  int64_t pts = frame_pts(st, src);
  if (not_monotonic(src, pts)) {
    log_print(LOG_ERR, "%s():%d Non monotonic pts %lld, skip", writer, line, static_cast<long long>(pts));
    errno = 0;
    return 0;
  }
  src->last_pts = pts;
  fill_packet(pkt, st, src, pts);
  int rc = av_interleaved_write_frame(ctx, pkt);
  if (rc != 0)
    log_error(0, opal_av_errno(rc), "%s", failure);
  return rc;
}

}  // namespace

int opal_write_video_frame(AVFormatContext *ctx, AVStream *st, frame_source *src) {
  AVPacket packet;
  init_packet(&packet);
  if (st->codecpar->codec_id == AV_CODEC_ID_MJPEG || src->av.frame_type == 1) {
    packet.flags |= AV_PKT_FLAG_KEY;
    src->started = 1;
  }
  // Frames before the stream's first key frame are dropped.
  if (!src->started)
    return 0;
  return write_stamped(ctx, st, src, &packet, "opal_write_video_frame", 44, "Error while writing video frame");
}

int opal_write_audio_frame(AVFormatContext *ctx, AVStream *st, frame_source *src) {
  AVPacket packet;
  init_packet(&packet);
  packet.flags |= AV_PKT_FLAG_KEY;
  return write_stamped(ctx, st, src, &packet, "opal_write_audio_frame", 35, "Error writing audio frame");
}
