// Cork, blocking mode and whole writes for client sockets.
#include "sock_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int set_tcp_cork(int fd, int value) {
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int clear_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return flags;
}

int restore_fd_flags(int fd, int flags) {
  if (flags < 0)
    return flags;
  return fcntl(fd, F_SETFL, flags);
}

int sock_write_all(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // EAGAIN here means the send timeout ran out without progress.
      return -1;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}
