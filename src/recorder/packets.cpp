// Camera frames as packets: pts from the milliseconds since the stream's first frame.
#include "packets.h"

#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "av_errno.h"
#include "key_gate.h"
#include "log.h"

namespace {

// One frame period of the stream's declared rate (1/fps, or one audio
// period). Muxers may give the stream a finer time base (1/1000 in Matroska):
// stamping in periods keeps the file at the declared rate.
AVRational frame_period(const AVStream *st) {
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
    return av_inv_q(st->avg_frame_rate);
  return st->time_base;
}

// Milliseconds since the stream's first frame, as a signed 32-bit difference,
// so that a wrap of the camera's clock does not disturb it; rounded to whole
// frame periods, then given in the stream's time base.
int64_t frame_pts(const AVStream *st, const frame_source *src) {
  int32_t ms = static_cast<int32_t>(src->av.timestamp - src->first_ts);
  AVRational period = frame_period(st);
  int64_t periods = av_rescale_q(static_cast<int64_t>(ms), AVRational{1, 1000}, period);
  return av_rescale_q(periods, period, st->time_base);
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

// A pts that does not advance past the last one written is skipped, from the
// first packet on: no muxer ever sees a repeated or falling dts. A frame
// faster than the declared rate lands on the period of the one before it.
bool not_monotonic(const frame_source *src, int64_t pts) {
  return src->last_pts != FRAME_SOURCE_NO_PTS && pts <= src->last_pts;
}

// Stamps the frame and hands it to the interleaver, unless its pts does not
// advance (OPAL_FRAME_LEFT_OUT); writer and line name the caller in the skip
// message.
int write_stamped(AVFormatContext *ctx, AVStream *st, frame_source *src, AVPacket *pkt, const char *writer,
                  int line, const char *failure) {
  int64_t pts = frame_pts(st, src);
  if (not_monotonic(src, pts)) {
    log_print(LOG_ERR, "%s():%d Non monotonic pts %lld, skip", writer, line, static_cast<long long>(pts));
    errno = 0;
    return OPAL_FRAME_LEFT_OUT;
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
  bool streamed = st->codecpar->codec_id != AV_CODEC_ID_MJPEG;
  if (!streamed || src->av.frame_type == 1)
    packet.flags |= AV_PKT_FLAG_KEY;
  // Frames before the stream's first key frame are dropped, and so are those
  // after a gap in a streamed codec's serials up to its next key frame.
  if (!streamed)
    src->started = 1;
  else if (!key_gate_due(&src->started, src->next_written, &src->av))
    return OPAL_FRAME_LEFT_OUT;
  int rc = write_stamped(ctx, st, src, &packet, "opal_write_video_frame", 44,
                         "Error while writing video frame");
  if (rc == 0)
    src->next_written = av_serial_after(src->av.serial);
  // The frames after a skipped one of a streamed codec refer to it and would
  // decode damaged: the stream waits for its next key frame.
  if (rc == OPAL_FRAME_LEFT_OUT && streamed)
    src->started = 0;
  return rc;
}

int opal_write_audio_frame(AVFormatContext *ctx, AVStream *st, frame_source *src) {
  AVPacket packet;
  init_packet(&packet);
  packet.flags |= AV_PKT_FLAG_KEY;
  return write_stamped(ctx, st, src, &packet, "opal_write_audio_frame", 35,
                       "Error writing audio frame");
}
