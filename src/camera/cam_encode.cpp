// Encodes the loops that camera-sim replays.
#include "cam_encode.h"

#include <string.h>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "cam_pattern.h"

namespace {
// The encoders' statistics are noise for the camera's users.
struct quiet_av {
  // Runs during static initialisation, so the log level is already lowered before any encoder is
  // opened; afterwards only error-level messages from libav reach stderr.
  quiet_av() { av_log_set_level(AV_LOG_ERROR); }
} quiet_av_once;
}  // namespace

namespace {

// Deleters for std::unique_ptr: each libav free function takes the address of the pointer, so it
// frees and nulls the copy passed in, and every early return in the encoders below releases
// context, frame and packet through these.
struct ctx_free {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_free {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_free {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using ctx_ptr = std::unique_ptr<AVCodecContext, ctx_free>;
using frame_ptr = std::unique_ptr<AVFrame, frame_free>;
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;

// Converts a negative libav return code into its message text for the err strings below.
std::string av_text(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

// Sends one frame (or the flush) and collects what the encoder gives back.
bool drain(AVCodecContext *c, AVFrame *f, AVPacket *pkt, std::vector<cam_packet> &out,
           std::string &err) {
  // A null f puts the encoder into draining mode; callers pass null exactly once, after the last
  // real frame.
  int rc = avcodec_send_frame(c, f);
  if (rc < 0) {
    err = "encoding failed: " + av_text(rc);
    return false;
  }
  // Pulls packets until the encoder wants more input (EAGAIN) or, after the flush, reports end of
  // stream (EOF); both count as success.
  for (;;) {
    rc = avcodec_receive_packet(c, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      err = "encoding failed: " + av_text(rc);
      return false;
    }
    // The bytes are copied because pkt is reused and unreferenced right after; the key flag comes
    // from the encoder's packet flags.
    out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                   (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
}

// Looks for 00 00 01 followed by code anywhere in the packet; the bound i + 3 < size keeps b[i +
// 3] in range, so a packet shorter than four bytes gives false.
bool has_start_code(const std::vector<uint8_t> &b, uint8_t code) {
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return true;
  return false;
}

}  // namespace

// Opens the encoder, draws and encodes p.frames test pictures, flushes, then demands exactly one
// packet per frame and, except for MJPEG, key frames exactly at multiples of gop that contain the
// checked header start code.
bool cam_encode_video(const cam_video_params &p, std::vector<cam_packet> &out, std::string &err) {
  // Any kind other than H264 or MPEG4 selects the MJPEG encoder.
  const char *name = p.kind == CAM_VIDEO_H264    ? "libx264"
                     : p.kind == CAM_VIDEO_MPEG4 ? "mpeg4"
                                                 : "mjpeg";
  const AVCodec *codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    err = std::string("no encoder ") + name;
    return false;
  }
  ctx_ptr c(avcodec_alloc_context3(codec));
  frame_ptr f(av_frame_alloc());
  packet_ptr pkt(av_packet_alloc());
  if (!c || !f || !pkt) {
    err = "out of memory";
    return false;
  }
  c->width = p.width;
  c->height = p.height;
  // A time base of 1/fps makes pts count frames, so frame i is given pts i below.
  c->time_base = AVRational{1, p.fps};
  c->framerate = AVRational{p.fps, 1};
  c->gop_size = p.gop;
  // With no B-frames the packets come back in input order, which lets out[i] be matched to frame i
  // in the checks at the end.
  c->max_b_frames = 0;
  c->thread_count = 1;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // MJPEG uses the full-range YUVJ420P format and a fixed quantiser instead of a bit rate: with
  // AV_CODEC_FLAG_QSCALE the encoder reads global_quality, here qscale 4 converted to lambda units
  // by FF_QP2LAMBDA.
  if (p.kind == CAM_VIDEO_MJPEG) {
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 4;
  } else {
    c->bit_rate = p.bit_rate;
  }
  if (p.kind == CAM_VIDEO_H264) {
    // Annex B with SPS/PPS before every IDR and no B-frames: a reader may
    // start at any key frame.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    std::string params = "repeat-headers=1:scenecut=0:bframes=0:keyint=" + std::to_string(p.gop) +
                         ":min-keyint=" + std::to_string(p.gop);
    av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  }
  // The private options above only take effect because they are set before avcodec_open2.
  int rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0) {
    err = std::string("cannot open encoder ") + name + ": " + av_text(rc);
    return false;
  }
  // The frame takes the context's pixel format (YUV420P or YUVJ420P), so its planes match what the
  // encoder expects.
  f->format = c->pix_fmt;
  f->width = p.width;
  f->height = p.height;
  if ((rc = av_frame_get_buffer(f.get(), 0)) < 0) {
    err = "frame buffer: " + av_text(rc);
    return false;
  }
  // out is cleared only once the encoder is open, so the failures above leave the caller's vector
  // as it was.
  out.clear();
  for (int i = 0; i < p.frames; i++) {
    // The encoder may still reference the previous frame's buffer; av_frame_make_writable gives a
    // private buffer in that case, so drawing never alters a frame the encoder holds.
    if ((rc = av_frame_make_writable(f.get())) < 0) {
      err = "frame buffer: " + av_text(rc);
      return false;
    }
    cam_pattern_picture(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                        f->linesize[2], p.width, p.height, i);
    f->pts = i;
    f->pict_type = (i % p.gop == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    f->key_frame = i % p.gop == 0;
    // In qscale mode the MJPEG encoder takes its quantiser from each frame's quality field.
    if (p.kind == CAM_VIDEO_MJPEG) f->quality = c->global_quality;
    if (!drain(c.get(), f.get(), pkt.get(), out, err)) return false;
  }
  // The null frame flushes whatever packets the encoder still holds back.
  if (!drain(c.get(), nullptr, pkt.get(), out, err)) return false;
  // A count mismatch fails outright instead of letting packets shift against their frame numbers.
  if (static_cast<int>(out.size()) != p.frames) {
    err = std::string(name) + " gave " + std::to_string(out.size()) + " packets for " +
          std::to_string(p.frames) + " frames";
    return false;
  }
  // MJPEG frames are all intra-coded, so every packet is marked as key.
  if (p.kind == CAM_VIDEO_MJPEG) {
    for (cam_packet &pk : out) pk.key = true;
  } else {
    for (int i = 0; i < p.frames; i++) {
      const cam_packet &pk = out[static_cast<size_t>(i)];
      // Each H.264 or MPEG-4 packet must be key exactly when i is a multiple of gop, and each key
      // packet must contain a start code followed by that codec's byte; with gop 30, out[30] has
      // to pass both tests and out[31] must not be key.
      bool headers = p.kind == CAM_VIDEO_H264 ? has_start_code(pk.bytes, 0x67)
                                               : has_start_code(pk.bytes, 0x20);
      if (pk.key != (i % p.gop == 0) || (pk.key && !headers)) {
        err = std::string(name) + ": frame " + std::to_string(i) +
              " is not the self-contained key frame expected";
        return false;
      }
    }
  }
  return true;
}

// Encodes frames blocks of period mono 16-bit samples of the tone with the PCM mu-law encoder,
// expecting one packet per block; every packet is marked as key.
bool cam_encode_g711(int rate, int period, int frames, std::vector<cam_packet> &out,
                     std::string &err) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
  if (!codec) {
    err = "no u-law encoder";
    return false;
  }
  ctx_ptr c(avcodec_alloc_context3(codec));
  frame_ptr f(av_frame_alloc());
  packet_ptr pkt(av_packet_alloc());
  if (!c || !f || !pkt) {
    err = "out of memory";
    return false;
  }
  c->sample_rate = rate;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&c->ch_layout, 1);
  // A time base of 1/rate makes pts count samples, so block i starts at pts i * period.
  c->time_base = AVRational{1, rate};
  int rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0) {
    err = "cannot open u-law encoder: " + av_text(rc);
    return false;
  }
  f->format = AV_SAMPLE_FMT_S16;
  f->nb_samples = period;
  f->sample_rate = rate;
  av_channel_layout_default(&f->ch_layout, 1);
  if ((rc = av_frame_get_buffer(f.get(), 0)) < 0) {
    err = "frame buffer: " + av_text(rc);
    return false;
  }
  // The product is computed in long to avoid int overflow; with 63 frames of 256 samples the loop
  // holds 16128 samples, and the tone repeats exactly after that many.
  const long loop_samples = static_cast<long>(frames) * period;
  out.clear();
  for (int i = 0; i < frames; i++) {
    if ((rc = av_frame_make_writable(f.get())) < 0) {
      err = "frame buffer: " + av_text(rc);
      return false;
    }
    // The span covers exactly the period samples of the frame's single interleaved plane, starting
    // at absolute sample i * period of the loop.
    cam_pattern_tone(std::span<int16_t>(reinterpret_cast<int16_t *>(f->data[0]),
                                        static_cast<size_t>(period)),
                     static_cast<long>(i) * period, loop_samples, rate);
    f->pts = static_cast<int64_t>(i) * period;
    if (!drain(c.get(), f.get(), pkt.get(), out, err)) return false;
  }
  if (!drain(c.get(), nullptr, pkt.get(), out, err)) return false;
  // The same one-packet-per-frame rule as for video, so that packet i holds block i.
  if (static_cast<int>(out.size()) != frames) {
    err = "u-law encoder gave " + std::to_string(out.size()) + " packets for " +
          std::to_string(frames) + " frames";
    return false;
  }
  // u-law packets depend on no other packet, so each one is marked as key.
  for (cam_packet &pk : out) pk.key = true;
  return true;
}
