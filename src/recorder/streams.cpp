// Output streams: parameters from the camera's first frame and the capture set-up.
#include "streams.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "av_errno.h"
#include "kvmem.h"
#include "log.h"

#ifndef RECORDER_HW_PARAMS
// The capture device's hw_params file, read for the audio sample rate and period size; a build can
// define another path.
#define RECORDER_HW_PARAMS "/proc/asound/card0/pcm0c/sub0/hw_params"
#endif

namespace {

// This table is indexed by the frame_codec value, so its order must follow the codec names in the
// comments. Both MPEG-4 variants map to one FFmpeg id, and so do both H.264 ones.
constexpr AVCodecID codec_av_ids[] = {
    AV_CODEC_ID_NONE,        // CODEC_NONE
    AV_CODEC_ID_PCM_MULAW,   // CODEC_G711
    AV_CODEC_ID_AAC,         // CODEC_AAC
    AV_CODEC_ID_MJPEG,       // CODEC_MJPEG
    AV_CODEC_ID_MPEG4,       // CODEC_MPEG4
    AV_CODEC_ID_MPEG4,       // CODEC_MPEG4_CIF
    AV_CODEC_ID_H264,        // CODEC_H264
    AV_CODEC_ID_H264,        // CODEC_H264_CIF
};

// The codec flag set here is what opal_set_camera_headers tests to decide whether the camera's
// headers must become extradata.
int global_header_flags(const AVFormatContext *ctx) {
  return (ctx->oformat->flags & AVFMT_GLOBALHEADER) ? AV_CODEC_FLAG_GLOBAL_HEADER : 0;
}

// A codec context for the stream; the muxer sees it through codecpar.
opal_stream new_stream(AVFormatContext *ctx, const char *caller) {
  opal_stream s;
  s.st = avformat_new_stream(ctx, nullptr);
  if (!s.st)
    log_error(1, errno, "%s(): Could not alloc stream", caller);
  // The context is allocated with no codec; the callers set codec_id, and opal_open_av looks up
  // the encoder later.
  s.codec = avcodec_alloc_context3(nullptr);
  if (!s.codec)
    log_error(1, errno, "%s(): Could not alloc codec context", caller);
  return s;
}

// The muxer reads only codecpar, so this copy runs after every context field is set, and again
// after the codec is opened.
void copy_parameters(opal_stream *s, const char *caller) {
  if (avcodec_parameters_from_context(s->st->codecpar, s->codec) < 0)
    log_error(1, errno, "%s(): Could not set stream parameters", caller);
}

}  // namespace

int codec_av_id(frame_codec codec) {
  // Going through unsigned turns a negative value into a large index, so it fails the bound check
  // too. For example, CODEC_H264 (index 6) gives AV_CODEC_ID_H264, and 8 or more gives
  // AV_CODEC_ID_NONE.
  unsigned index = static_cast<unsigned>(codec);
  if (index >= sizeof codec_av_ids / sizeof codec_av_ids[0])
    return AV_CODEC_ID_NONE;
  return codec_av_ids[index];
}

opal_stream opal_add_video_stream(AVFormatContext *ctx, int codec_id, const AV_DATA *av, int fps) {
  opal_stream s = new_stream(ctx, "opal_add_video_stream");
  AVStream *st = s.st;
  // Square pixels unless the camera's stream headers give another ratio.
  st->sample_aspect_ratio = AVRational{1, 1};
  st->id = 0;
  // At 30 fps the time base is 1/30. A muxer may replace it, so packets.cpp stamps in periods
  // taken from avg_frame_rate.
  st->time_base = AVRational{1, fps};
  st->avg_frame_rate = AVRational{fps, 1};

  AVCodecContext *c = s.codec;
  c->flags = global_header_flags(ctx);
  c->bit_rate = av->quality;
  c->time_base = AVRational{1, fps};
  c->codec_id = static_cast<AVCodecID>(codec_id);
  c->width = static_cast<int>(av->width);
  c->height = static_cast<int>(av->height);
  c->gop_size = 30;
  // MJPEG takes the full-range YUVJ variant.
  c->pix_fmt = codec_id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->qcompress = 0.6f;
  c->qblur = 0.1f;
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->qmin = 10;
  c->qmax = 51;
  c->max_qdiff = 4;
  c->sample_aspect_ratio = AVRational{1, 1};
  c->me_range = 16;
  c->field_order = AV_FIELD_PROGRESSIVE;
  copy_parameters(&s, "opal_add_video_stream");
  return s;
}

void opal_read_hw_params(const char *path, int *rate, int *period_size) {
  *rate = -1;
  *period_size = -1;
  FILE *f = fopen(path, "r");
  if (!f)
    log_error(1, errno, "Can't open %s", path);
  // Each line is tried against both patterns. A line that matches neither leaves the values as
  // they are, so the last matching line wins, and a value never found stays -1 and fails the
  // checks below.
  for (;;) {
    char *line;
    int rc = read_line(f, &line);
    if (rc == 1)
      break;
    if (rc < 0)
      log_error(1, -rc, "Error reading line from %s", path);
    // A line that ends right after "rate:" makes the scan fail before its number.
    if (sscanf(line, "rate: %d", rate) < 0)
      log_error(1, errno, "Can't scanf line 'rate: ' from %s", path);
    if (sscanf(line, "period_size: %d", period_size) < 0)
      log_error(1, errno, "Can't scanf line 'period_size: ' from %s", path);
    free(line);
  }
  fclose(f);
  if (*rate <= 0)
    log_error(1, errno, "Can't determine audio sample rate");
  if (*period_size <= 0)
    log_error(1, errno, "Can't determine audio period size");
}

opal_stream opal_add_audio_stream(AVFormatContext *ctx, int codec_id, int bit_rate) {
  opal_stream s = new_stream(ctx, "opal_add_audio_stream");
  AVStream *st = s.st;
  st->id = 1;
  int rate, period_size;
  opal_read_hw_params(RECORDER_HW_PARAMS, &rate, &period_size);
  // One tick per capture period. For example, a rate of 8000 with periods of 1024 gives a time
  // base of 1024/8000 and a rate of 8000/1024 packets per second.
  st->time_base = AVRational{period_size, rate};
  st->avg_frame_rate = AVRational{rate, period_size};

  AVCodecContext *c = s.codec;
  c->bit_rate = bit_rate;
  c->flags = global_header_flags(ctx);
  c->codec_id = static_cast<AVCodecID>(codec_id);
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->time_base = AVRational{period_size, rate};
  c->sample_rate = rate;
  av_channel_layout_default(&c->ch_layout, 1);
  const AVCodec *enc = avcodec_find_encoder(c->codec_id);
  if (!enc)
    log_error(1, errno, "%s(): codec id %d not found", "opal_add_audio_stream", codec_id);
  // Every entry is stored in turn: the last one before the end marker stays.
  if (enc->sample_fmts)
    for (const AVSampleFormat *f = enc->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
      c->sample_fmt = *f;
  // Each audio packet carries one period of samples.
  c->frame_size = period_size;
  copy_parameters(&s, "opal_add_audio_stream");
  return s;
}

void opal_open_av(opal_stream *s) {
  AVCodecContext *c = s->codec;
  const AVCodec *enc = avcodec_find_encoder(c->codec_id);
  if (!enc)
    log_error(1, errno, "%s(): codec id %d not found", "opal_open_av", c->codec_id);
  int rc = avcodec_open2(c, enc, nullptr);
  if (rc < 0)
    log_error(1, opal_av_errno(rc), "%s(): Could not open codec %s", "opal_open_av", enc->name);
  // Opening fills in more of the context, and this copy takes it into codecpar. Because the copy
  // also overwrites extradata and the pixel ratio, this must run before opal_set_camera_headers.
  copy_parameters(s, "opal_open_av");
}

// It frees the context and sets it to null. recording_end calls this only for a stream that was
// added.
void opal_close_av(opal_stream *s) { avcodec_free_context(&s->codec); }
