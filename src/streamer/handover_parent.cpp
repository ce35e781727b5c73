// Parent side of the frame hand-over: announce a frame, wait for the next request.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fdio.h"
#include "frames_loop.h"
#include "streamer.h"

int notify_frame(int fd, AV_DATA *, void *) {
  static const char one = '1';
  return write_all(fd, &one, 1);
}

namespace {

// One request; 0 or FRAMES_REQUEST_FRESH, or -1 with errno set. The stop
// signals are blocked here and let in only inside ppoll, so a stop that comes
// after the flag was tested still ends the wait; a read would be restarted.
int read_request(int fd, const sigset_t *wait_mask) {
  for (;;) {
    if (stop_signal) {
      errno = EINTR;
      return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, wait_mask) < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    char byte;
    ssize_t n = read(fd, &byte, 1);
    if (n == 1)
      return byte == FRAME_REQUEST_FRESH_BYTE ? FRAMES_REQUEST_FRESH : 0;
    if (n == 0) {
      // The server process has gone: no request can come any more.
      errno = EPIPE;
      return -1;
    }
    if (errno != EAGAIN && errno != EINTR)
      return -1;
  }
}

}  // namespace

int wait_frame_request(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  sigset_t stops;
  sigset_t saved;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGQUIT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &saved);
  int result = read_request(fd, &saved);
  int err = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return result;
}
