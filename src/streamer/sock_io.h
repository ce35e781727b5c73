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

// Room for whole parts. The kernel counts a send buffer with its bookkeeping,
// twice the data asked for; half of sock_sndbuf is what surely fits.

// Bytes written to the socket that the peer has not acknowledged yet, or -1.
int sock_queued(int fd);
// The socket's pending error (taken from it), or 0.
int sock_error(int fd);
// The send buffer's size as the kernel counts it, or -1.
int sock_sndbuf(int fd);
// Makes the send buffer hold at least `bytes` of data, never lowering it;
// beyond `limit` (net.core.wmem_max, 0 when unknown) only with privilege.
// Returns sock_sndbuf afterwards.
int sock_raise_sndbuf(int fd, int bytes, int limit);
// net.core.wmem_max, the most that SO_SNDBUF grants without privilege; 0 when unknown.
int sock_sndbuf_limit(void);

// Does the socket take `bytes` more at once, without blocking? `room` keeps
// what its send buffer surely holds, as last seen. When the bytes look too
// many, the buffer is looked at again (the kernel may have grown it) and
// raised to hold `want`. Bytes that no buffer of the socket can hold are
// taken only when nothing waits before them. A socket that cannot be asked
// takes everything: its send timeout is the last resort.
bool sock_has_room(int fd, size_t bytes, size_t want, int limit, size_t *room);
