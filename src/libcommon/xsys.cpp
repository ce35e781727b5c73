// open and sigaction that end the process when they fail.
#include "xsys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "log.h"

int xopen(const char *path, int flags, int mode) {
  int fd = open(path, flags, mode);
  if (fd < 0)
    log_error(1, errno, "open failed for %s", path);
  return fd;
}

void xsigaction(int sig, const struct sigaction *action) {
  if (sigaction(sig, action, nullptr) < 0) {
    int err = errno;
    log_error(1, err, "sigaction failed for %s", strsignal(sig));
  }
}
