// Parent side of the frame hand-over: announce a frame, wait for the next request.
#include <unistd.h>

#include <cerrno>

#include "fdio.h"
#include "streamer.h"

int notify_frame(int fd, AV_DATA *, void *) {
  static const char one = '1';
  return write_all(fd, &one, 1);
}

int wait_frame_request(int fd) {
  for (;;) {
    char byte;
    ssize_t n = read(fd, &byte, 1);
    if (n == 1)
      return 0;
    if (n == 0) {
      // The server process has gone: no request can come any more.
      errno = EPIPE;
      return -1;
    }
    if (errno != EAGAIN)
      return -1;
  }
}
