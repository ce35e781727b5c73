// Whole writes and a fork with a pipe in each direction.
#include "fdio.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

int write_all(int fd, const void *data, int length) {
  // A negative length would make write() read far past the caller's data.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const char *p = static_cast<const char *>(data);
  bool wrote_before = false;
  do {
    ssize_t n = write(fd, p, static_cast<size_t>(length));
    if (n < 0) {
      // A full non-blocking pipe or socket: spin until the reader makes room.
      if (errno == EAGAIN)
        continue;
      return static_cast<int>(n);
    }
    p += n;
    length -= static_cast<int>(n);
    // Let the reader run between the pieces of a write the kernel splits.
    if (wrote_before)
      sched_yield();
    wrote_before = true;
  } while (length > 0);
  return 0;
}

int pipe_fork(int *write_fd, int *read_fd) {
  *write_fd = -1;
  *read_fd = -1;
  int down[2];  // parent -> child
  int up[2];    // child -> parent
  if (pipe(down) < 0)
    return -1;
  if (pipe(up) < 0) {
    int saved = errno;
    close(down[0]);
    close(down[1]);
    errno = saved;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(down[0]);
    close(down[1]);
    close(up[0]);
    close(up[1]);
    errno = saved;
    return pid;
  }
  if (pid > 0) {
    close(down[0]);
    *write_fd = down[1];
    close(up[1]);
    *read_fd = up[0];
  } else {
    close(up[0]);
    *write_fd = up[1];
    close(down[1]);
    *read_fd = down[0];
  }
  return pid;
}
