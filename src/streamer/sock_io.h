// Socket-descriptor helpers around every write to an HTTP client.
#pragma once

#include <cstddef>

int set_tcp_cork(int fd, int value);
int clear_nonblock(int fd);
int restore_fd_flags(int fd, int flags);

// Writes the whole buffer to a blocking socket. Unlike write_all, a send
// timeout (EAGAIN) is a failure: a client that reads nothing must not hold
// the server. Returns 0, or -1 with errno set.
int sock_write_all(int fd, const void *data, size_t length);
