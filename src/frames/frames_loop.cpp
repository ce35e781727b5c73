// The frame pump: locks a stream's frames one by one and hands each to a sender.
#include "frames_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

// Polls for a camera that has gone away, as the first-serial wait polls.
constexpr int CAMERA_POLL_MSEC = 10;

// What follow_camera answers when the consumer went away meanwhile; no
// library answer is positive.
constexpr int FOLLOW_CONSUMER_GONE = 1;

// How often a pump that waits for the camera looks whether its consumer has
// gone. While frames flow the request wait sees that end, and no look is due.
constexpr int64_t CONSUMER_LOOK_USEC = 100000;

// Whether the consumer has closed its end of the request pipe. While the
// pump works on a request the consumer sends nothing more, so the descriptor
// turns readable only with the end of file of a consumer that has gone, which
// poll shows as a hang-up; a byte nobody asked for is left where it is.
bool consumer_hung_up(int request_fd) {
  if (request_fd < 0)
    return false;
  struct pollfd p = {request_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

// The consumer of a pump that waits for frames the camera does not give.
struct consumer_watch {
  int request_fd;          // -1: no consumer to watch
  int64_t next_look_usec;  // monotonic; no look before this
  bool gone;
};

// A frame went out and the consumer asked for the next: no look for a while.
void consumer_watch_rearm(consumer_watch *w) {
  if (w->request_fd >= 0)
    w->next_look_usec = av_monotonic_usec() + CONSUMER_LOOK_USEC;
}

// av_wait_watch for the pump's waits; also asked after each pass that
// handed nothing on.
bool consumer_gone(void *arg) {
  auto *w = static_cast<consumer_watch *>(arg);
  if (w->request_fd < 0 || stop_signal)
    return false;
  int64_t now = av_monotonic_usec();
  if (now < w->next_look_usec)
    return false;
  w->next_look_usec = now + CONSUMER_LOOK_USEC;
  w->gone = consumer_hung_up(w->request_fd);
  return w->gone;
}

void report_consumer_gone(void) { log_print(3, "wait frame request failed: %s", strerror(EPIPE)); }

// The camera has gone away: waits, without limit, for it (or one started
// under its name) to come back, as the start-up waits for it, and goes on
// from its newest frame (for MPEG-4 and H.264 one where a key frame is). The
// library has let go of the old camera's frames, so the held one is
// forgotten. Returns 0, also on a stop, FOLLOW_CONSUMER_GONE when the
// consumer went away meanwhile, or the answer that shows that the camera
// cannot be followed.
int follow_camera(frame_codec codec, AV_DATA *av, int request_fd, int *held_serial, int *next_serial) {
  if (opt_verbose > 1)
    log_append(3, "failed: %s\n", av_result_text(AVDATA_NO_CAMERA));
  log_print(3, "Camera gone: waiting for it");
  *held_serial = -1;
  while (stop_signal == 0) {
    int result = av_get_new_serial(codec, av);
    if (result == AVDATA_OK && av->serial >= 0 && (!codec_is_stream(codec) || (av->flags & 1))) {
      log_print(3, "Camera back: going on from %s frame %d", codec_name(codec), av->serial);
      *next_serial = av->serial;
      return 0;
    }
    if (result != AVDATA_OK && result != AVDATA_NO_CAMERA) {
      log_print(3, "Camera lost: %s", av_result_text(result));
      return result;
    }
    usleep(CAMERA_POLL_MSEC * 1000);
    if (consumer_hung_up(request_fd) && stop_signal == 0) {
      report_consumer_gone();
      return FOLLOW_CONSUMER_GONE;
    }
  }
  return 0;
}

// A JPEG or G.711 lock failed on a frame that is still the newest (after the
// one handed on, at or below the one asked for): the camera lost nothing, so
// the pump locks that frame again. The current-serial wait would skip it, as
// it answers only with a serial newer than the one it gave last.
bool relock_newest(int handed, int asked, int newest) { return newest > handed && newest <= asked; }

void report_stop(void) {
  log_flush(3);
  fflush(stderr);
  fflush(stdout);
  log_append(3, "\nStop signal %s received\n", strsignal(stop_signal));
}

// The stream's newest serial, for a pump that starts again after an idle
// spell; on failure the serial it had, which the next lock then tests.
int newest_serial(frame_codec codec, int next_serial) {
  AV_DATA newest;
  memset(&newest, 0, sizeof newest);
  if (opt_verbose > 1)
    log_append(3, "get new serial ... ");
  int result = av_get_new_serial(codec, &newest);
  if (result != 0 || newest.serial < 0) {
    if (opt_verbose > 1)
      log_append(3, "failed: %s\n", result != 0 ? av_result_text(result) : "av_data->serial < 0");
    return next_serial;
  }
  if (opt_verbose > 1)
    log_append(3, "%5d\n", newest.serial);
  return newest.serial;
}

}  // namespace

int opal_frames_loop(frame_codec codec, AV_DATA *av, size_t count, int out_fd, int request_fd,
                     frame_sender sender, request_waiter waiter, void *sender_arg) {
  uint32_t prev_ts = 0;
  int result = 0;
  // Whether a waiting pump still serves anybody.
  consumer_watch watch = {request_fd, 0, false};

  if (waiter) {
    if (opt_verbose > 1)
      log_print(3, "wait first frame request ...");
    result = waiter(request_fd);
    if (result < 0) {
      int err = errno;
      // The consumer going away after a stop is the normal way out.
      if (stop_signal) {
        report_stop();
        return 0;
      }
      if (opt_verbose > 1)
        log_print(3, "wait first frame request failed: %s", strerror(err));
      return result;
    }
    if (opt_verbose > 1)
      log_print(3, "got first frame request %d", result);
  }

  if (opt_verbose > 1)
    log_append(3, "wait first serial ... ");
  result = av_wait_first_serial(codec, av, consumer_gone, &watch);
  if (watch.gone) {
    // Nothing is locked yet.
    report_consumer_gone();
    return -1;
  }
  if (result == AVDATA_NO_CAMERA) {
    int none = -1;
    result = follow_camera(codec, av, request_fd, &none, &none);
    if (result == FOLLOW_CONSUMER_GONE)
      return -1;
  }
  if (result != 0) {
    if (!stop_signal)
      log_error(1, 0, "%s():%d: Can't get first %s serial: %s\n", "opal_frames_loop", 43,
                codec_name(codec), av_result_text(result));
    result = 0;
  }
  if (opt_verbose > 1)
    log_append(3, "%u\n", static_cast<unsigned>(av->serial));

  int next_serial = av->serial;
  int held_serial = -1;
  int failed_locks = 0;  // in a row, each followed by a resynchronisation
  // JPEG and G.711 follow the camera's current frame; the others go serial by serial.
  const bool current_frame_reader = codec == CODEC_G711 || codec == CODEC_MJPEG;
  bool relock = false;  // the next pass locks next_serial without the current-serial wait
  // The limit counts frames that went out; retries, resynchronisations and
  // frames a sender left out don't use it up.
  size_t frames_left = count;
  AV_DATA scratch;

  while ((count == 0 || frames_left != 0) && stop_signal == 0) {
    if (current_frame_reader && !relock) {
      if (opt_verbose > 1)
        log_append(3, "  wait serial ... ");
      result = av_wait_serial(codec, av, consumer_gone, &watch);
      if (stop_signal) {
        report_stop();
        result = 0;
        break;
      }
      if (watch.gone) {
        report_consumer_gone();
        result = -1;
        break;
      }
      if (result == AVDATA_NO_CAMERA) {
        if ((result = follow_camera(codec, av, request_fd, &held_serial, &next_serial)) != 0) {
          if (result == FOLLOW_CONSUMER_GONE)
            result = -1;
          break;
        }
        continue;
      }
      if (result != 0)
        log_error(1, 0, "%s():%d: Can't get %s serial: %s\n", "opal_frames_loop", 60,
                  codec_name(codec), av_result_text(result));
      if (opt_verbose > 1)
        log_append(3, "ok, %5d\n", av->serial);
      // Counted as the difference less one, so a single lost frame goes unreported.
      if (static_cast<long long>(av->serial) > static_cast<long long>(next_serial) + 1)
        log_append(3, "%lld frames skipped\n",
                   static_cast<long long>(av->serial) - static_cast<long long>(next_serial) - 1);
      next_serial = av->serial;
    }

    relock = false;

    result = av_lock_serial(codec, next_serial, av);
    if (result == AVDATA_OK) {
      failed_locks = 0;
      if (opt_verbose > 2)
        log_append(3, "  lock serial %5d ... ok, fps: %7.3f\n", next_serial,
                   1000.0 / static_cast<double>(static_cast<uint32_t>(av->timestamp - prev_ts)));
      if (opt_verbose > 4)
        print_av_data(av, &prev_ts);
      prev_ts = av->timestamp;

      // The shared record must keep describing the frame just locked.
      if (held_serial >= 0) {
        memset(&scratch, 0, sizeof scratch);
        if (opt_verbose > 3)
          log_append(3, "unlock serial %5d ... ", held_serial);
        result = av_unlock_serial(codec, held_serial, &scratch);
        if (opt_verbose > 3) {
          if (result == 0)
            log_append(3, "ok\n");
          else
            log_append(3, "failed: %s\n", av_result_text(result));
        }
      }

      held_serial = next_serial;
      next_serial = av_serial_after(next_serial);

      bool left_out = false;
      if (sender) {
        result = sender(out_fd, av, sender_arg);
        if (result == FRAMES_LEFT_OUT) {
          left_out = true;
          result = 0;
        }
        if (result < 0) {
          int err = errno;
          if (stop_signal) {
            report_stop();
            result = 0;
          } else {
            log_error(0, err, "%s():%d: Can't send frame", "opal_frames_loop", 108);
          }
          break;
        }
      }
      if (waiter) {
        result = waiter(request_fd);
        if (result < 0) {
          int err = errno;
          if (stop_signal) {
            report_stop();
            result = 0;
          } else {
            log_print(3, "wait frame request failed: %s", strerror(err));
          }
          break;
        }
        consumer_watch_rearm(&watch);
        if (result == FRAMES_REQUEST_FRESH) {
          // The consumer was idle: what follows the held frame is old by now.
          next_serial = newest_serial(codec, next_serial);
          result = 0;
        }
      }
      if (count != 0 && !left_out)
        frames_left--;
      continue;
    }
    if (result == AVDATA_NOT_READY) {
      // Not there yet: a wait, never a failure; the same serial is asked for again.
      usleep(1000);
      result = 0;
    } else {
      if (opt_verbose > 2)
        log_append(3, "  lock serial %5d ... failed: %s\n", next_serial, av_result_text(result));
      if (result != AVDATA_NO_CAMERA) {
        if (failed_locks++ > 0)
          usleep(AV_RESYNC_BACKOFF_USEC);
        if (opt_verbose > 1)
          log_append(3, "get new serial ... ");
        result = av_get_new_serial(codec, av);
      }
      if (result == AVDATA_NO_CAMERA) {
        if ((result = follow_camera(codec, av, request_fd, &held_serial, &next_serial)) != 0) {
          if (result == FOLLOW_CONSUMER_GONE)
            result = -1;
          break;
        }
        failed_locks = 0;
        continue;
      }
      if (result != 0) {
        if (opt_verbose > 1)
          log_append(3, "failed: %s\n", av_result_text(result));
        break;
      }
      if (av->serial < 0) {
        if (opt_verbose > 1)
          log_append(3, "failed: av_data->serial < 0\n");
        break;
      }
      if (opt_verbose > 1)
        log_append(3, "%5d\n", av->serial);
      relock = current_frame_reader && relock_newest(held_serial, next_serial, av->serial);
      next_serial = av_resync_serial(held_serial, av->serial);
    }
    // Nothing went out in this pass, the camera gave no frame: a consumer
    // that has gone ends the pump.
    if (consumer_gone(&watch)) {
      report_consumer_gone();
      result = -1;
      break;
    }
  }

  av_unlock_serial(codec, held_serial, av);
  av_unlock_serial(codec, next_serial, av);
  return result;
}
