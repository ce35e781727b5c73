// Cork, blocking mode and whole writes for client sockets.
#include "sock_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

// TCP_CORK with 1 holds partial segments back until it is set to 0 again, so a part header, its
// frame and its CRLF can leave as full segments; returns setsockopt's result.
int set_tcp_cork(int fd, int value) {
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Returns the flags as they were before O_NONBLOCK was cleared, for restore_fd_flags; a negative
// value means F_GETFL failed and nothing was changed.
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

// Each partial write moves the pointer on and shrinks the length, so the loop ends only when every
// byte is taken or a write fails with something other than EINTR.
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

int sock_queued(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) < 0 ? -1 : queued;
}

int sock_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    return errno;
  return err;
}

int sock_sndbuf(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0 ? -1 : size;
}

// The kernel reports twice the data size, so the buffer already holds `bytes` when size / 2
// reaches it. SO_SNDBUFFORCE is tried first, as it passes the limit but needs privilege.
int sock_raise_sndbuf(int fd, int bytes, int limit) {
  int size = sock_sndbuf(fd);
  if (size < 0 || size / 2 >= bytes)
    return size;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0)
    return sock_sndbuf(fd);
  // Worked case: bytes 300000 and limit 212992 give asked 212992; if the buffer has already grown
  // to 500000, then 425984 <= 500000 and it is left as it is.
  int asked = limit > 0 && bytes > limit ? limit : bytes;
  // Setting the size ends the kernel's own growing of it: a capped value must
  // not replace a larger buffer that the kernel has grown already.
  if (static_cast<long long>(asked) * 2 <= size)
    return size;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
  return sock_sndbuf(fd);
}

int sock_sndbuf_limit(void) {
  FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
  if (!f)
    return 0;
  int limit = 0;
  if (fscanf(f, "%d", &limit) != 1 || limit < 0)
    limit = 0;
  fclose(f);
  return limit;
}

// Worked case: room 100000, 30000 queued and 80000 bytes need 110000, so the buffer is raised
// toward `want`; a new size of 262144 gives room 131072 and the bytes fit.
bool sock_has_room(int fd, size_t bytes, size_t want, int limit, size_t *room) {
  int queued = sock_queued(fd);
  if (queued < 0)
    return true;
  size_t need = bytes + static_cast<size_t>(queued);
  if (need <= *room)
    return true;
  // Capping at INT_MAX / 2 keeps the int cast in range and leaves room for the kernel to double
  // the value.
  int size = sock_raise_sndbuf(fd, static_cast<int>(std::min<size_t>(want, INT_MAX / 2)), limit);
  if (size > 0)
    *room = static_cast<size_t>(size) / 2;
  // With nothing queued, even a part larger than the buffer is taken, because the part would
  // otherwise never go out.
  return need <= *room || queued == 0;
}
