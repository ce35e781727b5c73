// The listening socket and the accepting of clients.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "ebb_internal.h"

namespace {

// How long accepting pauses when the process has run out of descriptors or memory.
constexpr double accept_pause = 0.1;

// A blocking write to a client that stops reading fails after this long
// without progress, so one client cannot hold up all the others for ever.
int set_send_timeout(int fd) {
  struct timeval tv = {EBB_SEND_TIMEOUT, 0};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void accept_one(ebb_server *server, int fd, const struct sockaddr_in *peer) {
  if (set_send_timeout(fd) < 0 || !server->new_connection) {
    close(fd);
    return;
  }
  struct sockaddr_in addr = *peer;
  ebb_connection *c = server->new_connection(server, &addr, fd);
  if (!c) {
    close(fd);
    return;
  }
  ebb_connection_start(c, server, peer, fd);
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Accepts what waits. Without a descriptor left, the oldest connection still
// waiting for its first request is closed to make room, once per call: the
// listening socket stays readable, so the loop calls again after the other
// watchers (a new client's request among them) have had their turn. With
// nothing to close, accepting pauses: watching the socket now would only spin.
void on_acceptable(struct ev_loop *loop, ev_io *w, int) {
  ebb_server *server = static_cast<ebb_server *>(w->data);
  bool made_room = false;
  while (server->listening) {
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(server->fd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_one(server, fd, &peer);
      continue;
    }
    int err = errno;
    if (out_of_descriptors(err) && !made_room && server->waiting_first) {
      ebb_connection_close_now(server->waiting_first);
      made_room = true;
      continue;
    }
    if (!made_room && (out_of_descriptors(err) || err == ENOBUFS || err == ENOMEM)) {
      ev_io_stop(loop, &server->connection_watcher);
      ev_timer_set(&server->accept_backoff, accept_pause, 0.);
      ev_timer_start(loop, &server->accept_backoff);
    }
    return;  // EAGAIN, EINTR, ECONNABORTED and the rest: try at the next event
  }
}

void on_backoff_over(struct ev_loop *loop, ev_timer *w, int) {
  ebb_server *server = static_cast<ebb_server *>(w->data);
  if (server->listening)
    ev_io_start(loop, &server->connection_watcher);
}

}  // namespace

void ebb_server_init(ebb_server *server, struct ev_loop *loop) {
  *server = ebb_server{};
  server->fd = -1;
  server->loop = loop;
  ev_io_init(&server->connection_watcher, on_acceptable, -1, EV_READ);
  server->connection_watcher.data = server;
  ev_timer_init(&server->accept_backoff, on_backoff_over, accept_pause, 0.);
  server->accept_backoff.data = server;
}

int ebb_server_listen_on_port(ebb_server *server, const int port) {
  if (server->listening) {
    errno = EALREADY;
    return -1;
  }
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, SOMAXCONN) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  server->fd = fd;
  server->port = ntohs(addr.sin_port);  // the kernel's choice when port is 0
  server->listening = 1;
  ev_io_set(&server->connection_watcher, fd, EV_READ);
  ev_io_start(server->loop, &server->connection_watcher);
  return fd;
}

void ebb_server_unlisten(ebb_server *server) {
  if (!server->listening)
    return;
  ev_io_stop(server->loop, &server->connection_watcher);
  ev_timer_stop(server->loop, &server->accept_backoff);
  close(server->fd);
  server->fd = -1;
  server->listening = 0;
}
