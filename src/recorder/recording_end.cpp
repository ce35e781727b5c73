// Trailer and close, their results checked: a full disk must not pass for success.
#include "recording_end.h"

#include <syslog.h>

#include "log.h"

namespace {

// FFmpeg's text for a result, its own codes included.
struct av_reason {
  char text[AV_ERROR_MAX_STRING_SIZE];
  explicit av_reason(int rc) { av_strerror(rc, text, sizeof text); }
};

}  // namespace

int recording_end(recording *rec, bool failed) {
  AVFormatContext *ctx = rec->ctx;
  int status = failed ? 1 : 0;
  int rc = av_write_trailer(ctx);
  if (rc < 0) {
    log_error(0, 0, "Can't write trailer: %s", av_reason(rc).text);
    status = 1;
  }
  if (rec->video.st)
    opal_close_av(&rec->video);
  if (rec->audio.st)
    opal_close_av(&rec->audio);
  if (!(ctx->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_closep(&ctx->pb);
    if (rc < 0) {
      log_error(0, 0, "Can't close '%s': %s", ctx->url, av_reason(rc).text);
      status = 1;
    }
  }
  avformat_free_context(ctx);
  rec->ctx = nullptr;
  // Only now are the frames given back: the interleaver has copied what it
  // kept, and the file is finished even when another reader holds the
  // camera's semaphore and these unlocks wait for it.
  frame_source_close(rec->vsrc);
  frame_source_close(rec->asrc);
  return status;
}
