// recorder: records one video and one audio stream of the camera into a
// container chosen by the output file's extension.
#include <libgen.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "av_errno.h"
#include "camera_watch.h"
#include "codec.h"
#include "container_codecs.h"
#include "frame_source.h"
#include "frames_loop.h"
#include "log.h"
#include "opal_interface.h"
#include "options.h"
#include "opts.h"
#include "packets.h"
#include "recording_end.h"
#include "stream_headers.h"
#include "streams.h"
#include "time_usec.h"
#include "xsys.h"

namespace {

// The MPEG-4 encoder takes no time base denominator above this.
constexpr size_t FPS_MAX = 65535;
// FFmpeg takes the audio bit rate in bit/s as an int.
constexpr size_t AUDIO_KBIT_RATE_MAX = INT_MAX / 1000;
constexpr useconds_t POLLING_MSG_USEC = 240000;

void print_usage(const char *name) {
  printf(
      "\nUsage: %s [options --] outfile video_codec [audio_codec]\n\n"
      "\tvideo_codec: none | jpeg | mjpeg | mpeg4 | mpeg4_cif | h264 | h264_cif\n"
      "\taudio_codec: none | g711 | aac\n\n",
      name);
  puts("options:");
  opts_print(recorder_opts, stdout);
  putchar('\n');
}

void start_camera(void) {
  if (opt_verbose >= 1)
    log_append(LOG_ERR, "VexorDrvInit()... \n");
  if (VexorDrvInit(7) != 0)
    log_error(1, errno, "VexorDrvInit failed");
  atexit([] { VexorInterfaceExit(); });
  if (opt_verbose >= 1)
    log_append(LOG_ERR, "VexorPollingMsg()... \n");
  while (VexorPollingMsg() < 0)
    usleep(POLLING_MSG_USEC);
  if (opt_verbose >= 1)
    log_append(LOG_ERR, "func_get_mem()... \n");
  if (func_get_mem(nullptr) != 0)
    log_error(1, errno, "CMEM map failed");
}

// The old context field 'timestamp' became the creation_time metadata.
void set_creation_time(AVFormatContext *ctx, int64_t usec) {
  time_t sec = static_cast<time_t>(usec / 1000000);
  struct tm tm;
  gmtime_r(&sec, &tm);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(usec % 1000000));
  av_dict_set(&ctx->metadata, "creation_time", text, 0);
}

void install_stop_handlers(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  xsigaction(SIGINT, &sa);
  xsigaction(SIGQUIT, &sa);
  xsigaction(SIGTERM, &sa);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// Refuses, before anything is written, a codec that the container cannot
// hold or would keep as data that players cannot identify.
void check_container(const AVOutputFormat *fmt, frame_codec codec, const char *outfile) {
  int id = codec_av_id(codec);
  if (id != 0 && !opal_container_identifies(fmt, static_cast<AVCodecID>(id)))
    log_error(1, 0, "Can't record %s in the %s container of %s", codec_name(codec), fmt->name,
              outfile);
}

void print_statistics(bool video_done, double vpts, const frame_source *vsrc, bool audio_done,
                      double apts, const frame_source *asrc) {
  if (video_done)
    log_append(LOG_ERR, "vpts: %8.3f, vfps: %6.3f", vpts,
               1000.0 / static_cast<double>(vsrc->ts_delta));
  else
    log_append(LOG_ERR, "      %8s,       %6s", "", "");
  log_append(LOG_ERR, ", ");
  if (audio_done)
    log_append(LOG_ERR, "apts: %8.3f, afps: %6.3f", apts,
               1000.0 / static_cast<double>(asrc->ts_delta));
  else
    log_append(LOG_ERR, "      %8s,       %6s", "", "");
  log_append(LOG_ERR, ", A-V: %6.3f (%4lld)\n", apts - vpts,
             static_cast<long long>(static_cast<int64_t>(asrc->prev_ts) -
                                    static_cast<int64_t>(vsrc->prev_ts)));
}

}  // namespace

int main(int argc, char **argv) {
  const char *name = basename(argv[0]);
  log_open(name, LOG_DEST_STDERR);
  int n = opts_parse(recorder_opts, argc, argv);
  if (opt_help || argc == 1) {
    print_usage(name);
    exit(0);
  }
  if (opt_audio_bit_rate > AUDIO_KBIT_RATE_MAX)
    log_error(1, 0, "Invalid audio bit rate %zu: must be 0 to %zu", opt_audio_bit_rate,
              AUDIO_KBIT_RATE_MAX);
  opt_audio_bit_rate *= 1000;
  log_open(name, opt_syslog ? LOG_DEST_SYSLOG : LOG_DEST_STDERR);

  int k = argc - n;
  if (k < 2)
    log_error(1, 0, "outfile and video_codec parameters is not supplied");
  if (k > 3)
    log_error(1, 0, "extra parameters supplied");
  const char *outfile = argv[n];
  frame_codec video_codec = codec_from_arg("video_codec", argv[n + 1], 1);
  frame_codec audio_codec = k > 2 ? codec_from_arg("audio_codec", argv[n + 2], 1) : CODEC_NONE;
  // FFmpeg would take a time base of 1/0 or an overflowing one.
  if (opt_fps == 0 || opt_fps > FPS_MAX)
    log_error(1, 0, "Invalid frame rate %zu: must be 1 to %zu", opt_fps, FPS_MAX);

  start_camera();

  int video_id = codec_av_id(video_codec);
  int audio_id = codec_av_id(audio_codec);
  const AVOutputFormat *fmt = av_guess_format(nullptr, outfile, nullptr);
  if (!fmt) {
    log_print(LOG_ERR, "Could not deduce output format from file extension of %s: using MPEG",
              outfile);
    fmt = av_guess_format("mpeg", nullptr, nullptr);
    if (!fmt)
      log_error(1, errno, "Could not find suitable output format");
  }
  // The muxer description is shared and read-only: the ids stay here.
  check_container(fmt, video_codec, outfile);
  check_container(fmt, audio_codec, outfile);

  AVFormatContext *ctx = avformat_alloc_context();
  if (!ctx)
    log_error(1, errno, "avformat_alloc_context: Memory error");
  ctx->oformat = fmt;
  ctx->url = av_strdup(outfile);
  if (!ctx->url)
    log_error(1, errno, "avformat_alloc_context: Memory error");
  ctx->video_codec_id = static_cast<AVCodecID>(video_id);
  ctx->audio_codec_id = static_cast<AVCodecID>(audio_id);
  int64_t now = time_usec();
  set_creation_time(ctx, now);
  ctx->start_time_realtime = now;

  frame_source vsrc, asrc;
  frame_source_init(&vsrc, video_codec);
  frame_source_init(&asrc, audio_codec);

  opal_stream video = {nullptr, nullptr};
  opal_stream audio = {nullptr, nullptr};
  if (video_id != 0) {
    int r = frame_source_wait_first(&vsrc);
    if (r != 0)
      log_error(1, 0, "%s():%d: Can't get first %s serial: %s\n", "main", 190,
                codec_name(video_codec), av_result_text(r));
    video = opal_add_video_stream(ctx, video_id, &vsrc.av, static_cast<int>(opt_fps));
  }
  if (audio_id != 0) {
    int r = frame_source_wait_first(&asrc);
    if (r != 0)
      log_error(1, 0, "%s():%d: Can't get first %s serial: %s\n", "main", 201,
                codec_name(audio_codec), av_result_text(r));
    audio = opal_add_audio_stream(ctx, audio_id, static_cast<int>(opt_audio_bit_rate));
  }

  av_dump_format(ctx, 0, outfile, 1);
  if (video.st)
    opal_open_av(&video);
  if (audio.st)
    opal_open_av(&audio);
  // The camera's own stream headers give the shape of its pixels, and
  // containers with global headers get them in place of the encoder's.
  if (video.st && (video_id == AV_CODEC_ID_H264 || video_id == AV_CODEC_ID_MPEG4))
    opal_set_camera_headers(&video, &vsrc);

  if (!(fmt->flags & AVFMT_NOFILE)) {
    int rc = avio_open(&ctx->pb, outfile, AVIO_FLAG_WRITE);
    if (rc < 0)
      log_error(1, opal_av_errno(rc), "Could not open '%s'\n", outfile);
  }
  int rc = avformat_write_header(ctx, nullptr);
  if (rc < 0)
    log_error(1, opal_av_errno(rc), "Can't write header");

  install_stop_handlers();
  // From here on a failing frame semaphore ends the recording, not the
  // process: the file is still finished.
  av_sem_fatal = 0;
  double vpts = NAN;
  double apts = 0.0;
  // Set with its message by whatever ends the recording as a failure; the
  // end below still finishes the file.
  bool failed = false;

  camera_watch watch;
  camera_watch_start(&watch);
  while (stop_signal == 0) {
    // Done: a frame was written in this pass.
    bool video_done = false, audio_done = false;
    int video_rc = AVDATA_NOT_READY, audio_rc = AVDATA_NOT_READY;
    if (video.st && (video_rc = frame_source_next(&vsrc)) == 0) {
      int wrc = opal_write_video_frame(ctx, video.st, &vsrc);
      if (wrc < 0) {
        failed = true;
        break;
      }
      video_done = wrc == 0;
    }
    if (audio.st && (audio_rc = frame_source_next(&asrc)) == 0) {
      int wrc = opal_write_audio_frame(ctx, audio.st, &asrc);
      if (wrc < 0) {
        failed = true;
        break;
      }
      audio_done = wrc == 0;
    }
    // The semaphore failed and its cause is reported: the camera's frames
    // cannot be read any more, nor given back. Those held are left to the
    // library.
    if (video_rc == AVDATA_SEM_FAILED || audio_rc == AVDATA_SEM_FAILED) {
      log_print(LOG_ERR, "Frame access failed: %s; recording ended",
                av_result_text(AVDATA_SEM_FAILED));
      frame_source_forget(&vsrc);
      frame_source_forget(&asrc);
      failed = true;
      break;
    }
    // A camera that has gone ends the recording like a failed write.
    if ((video.st || audio.st) &&
        camera_watch_lost(&watch, video_rc == 0 || audio_rc == 0, video_rc, audio_rc)) {
      log_print(LOG_ERR, "Camera lost: %s; recording ended", watch.cause);
      failed = true;
      break;
    }
    if (video_done || audio_done) {
      if (video.st)
        vpts = stream_position(video.st, &vsrc);
      if (audio.st)
        apts = stream_position(audio.st, &asrc);
      if (opt_pts)
        print_statistics(video_done, vpts, &vsrc, audio_done, apts, &asrc);
    }
    // The video position decides; without video, the audio position.
    double position = video.st ? vpts : apts;
    if (!std::isnan(position) && !std::isnan(opt_duration) &&
        position > static_cast<double>(opt_duration))
      break;
    sleep_usec(opt_usec);
  }

  recording rec = {ctx, video, audio, &vsrc, &asrc};
  int status = recording_end(&rec, failed);
  log_print(LOG_ERR, " ");
  log_close();
  return status;
}
