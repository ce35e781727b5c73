// One accepted client: reading and parsing its requests, the inactivity
// timeout, and closing from the event loop.
#include <unistd.h>

#include <cerrno>

#include "ebb_internal.h"

namespace {

constexpr size_t read_chunk = 16 * 1024;

struct ev_loop *loop_of(const ebb_connection *c) { return c->server->loop; }

// Runs from the loop, never inside a callback chain that still uses the
// record: on_close may free it, so nothing touches it afterwards.
void on_goodbye(struct ev_loop *, ev_timer *w, int) {
  ebb_connection_close_now(static_cast<ebb_connection *>(w->data));
}

void on_head_timeout(struct ev_loop *, ev_timer *w, int) {
  ebb_connection_schedule_close(static_cast<ebb_connection *>(w->data));
}

void on_timeout(struct ev_loop *loop, ev_timer *w, int) {
  ebb_connection *c = static_cast<ebb_connection *>(w->data);
  if (c->on_timeout && c->on_timeout(c) && !ebb_connection_closing(c)) {
    ev_timer_again(loop, w);
    return;
  }
  ebb_connection_schedule_close(c);
}

// Feeds llhttp in steps: each request head and each request end pauses the
// parser, so the bytes of a head can be counted and bounded, and a head is
// never fed more than one byte beyond the bound. After a pause the parser is
// run again even with no bytes left, to finish what the pause held back.
void parse(ebb_connection *c, const char *data, size_t length) {
  const char *p = data;
  const char *end = data + length;
  for (;;) {
    size_t n = static_cast<size_t>(end - p);
    int was_head = c->in_head;
    if (was_head && n > EBB_MAX_HEAD - c->head_bytes + 1)
      n = EBB_MAX_HEAD - c->head_bytes + 1;
    llhttp_errno_t err = llhttp_execute(&c->parser, p, n);
    if (ebb_connection_closing(c) || !c->reading)
      return;
    const char *stop = p + n;
    if (err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE) {
      stop = llhttp_get_error_pos(&c->parser);
    } else if (err != HPE_OK) {
      ebb_connection_schedule_close(c);  // malformed: no answer
      return;
    }
    if (was_head) {
      c->head_bytes += static_cast<size_t>(stop - p);
      if (c->head_bytes > EBB_MAX_HEAD) {
        ebb_connection_schedule_close(c);
        return;
      }
      if (!c->in_head)
        c->head_bytes = 0;
    }
    p = stop;
    if (err == HPE_PAUSED)
      llhttp_resume(&c->parser);
    else if (err == HPE_PAUSED_UPGRADE)
      llhttp_resume_after_upgrade(&c->parser);  // no protocol switch: go on with HTTP
    else if (p == end)
      return;
  }
}

void on_readable(struct ev_loop *, ev_io *w, int) {
  ebb_connection *c = static_cast<ebb_connection *>(w->data);
  char buffer[read_chunk];
  ssize_t got = read(c->fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return;
  if (got <= 0) {
    ebb_connection_schedule_close(c);
    return;
  }
  ebb_connection_reset_timeout(c);
  parse(c, buffer, static_cast<size_t>(got));
}

}  // namespace

bool ebb_connection_closing(const ebb_connection *c) { return !c->open || ev_is_active(&c->goodbye_watcher); }

void ebb_connection_head_done(ebb_connection *c) {
  if (c->server)
    ev_timer_stop(loop_of(c), &c->head_watcher);
}

void ebb_connection_done_waiting(ebb_connection *c) {
  ebb_connection_head_done(c);
  if (!c->waiting)
    return;
  ebb_server *s = c->server;
  (c->waiting_prev ? c->waiting_prev->waiting_next : s->waiting_first) = c->waiting_next;
  (c->waiting_next ? c->waiting_next->waiting_prev : s->waiting_last) = c->waiting_prev;
  c->waiting_prev = c->waiting_next = nullptr;
  c->waiting = 0;
}

void ebb_connection_close_now(ebb_connection *c) {
  struct ev_loop *loop = loop_of(c);
  ebb_connection_done_waiting(c);
  ev_io_stop(loop, &c->read_watcher);
  ev_timer_stop(loop, &c->timeout_watcher);
  ev_timer_stop(loop, &c->goodbye_watcher);
  if (c->fd >= 0)
    close(c->fd);
  c->open = 0;
  c->reading = 0;
  if (c->on_close)
    c->on_close(c);
}

void ebb_connection_init(ebb_connection *c) {
  *c = ebb_connection{};
  c->fd = -1;
  c->timeout = EBB_DEFAULT_TIMEOUT;
  c->head_timeout = EBB_HEAD_TIMEOUT;
  c->in_head = 1;
  ev_io_init(&c->read_watcher, on_readable, -1, EV_READ);
  c->read_watcher.data = c;
  ev_init(&c->timeout_watcher, on_timeout);
  c->timeout_watcher.data = c;
  ev_timer_init(&c->goodbye_watcher, on_goodbye, 0., 0.);
  c->goodbye_watcher.data = c;
  ev_timer_init(&c->head_watcher, on_head_timeout, 0., 0.);
  c->head_watcher.data = c;
  llhttp_init(&c->parser, HTTP_REQUEST, &ebb_request_settings);
  c->parser.data = c;
}

void ebb_connection_start(ebb_connection *c, ebb_server *server, const struct sockaddr_in *peer, int fd) {
  c->fd = fd;
  c->server = server;
  c->sockaddr = *peer;
  c->open = 1;
  c->reading = 1;
  c->waiting = 1;
  c->waiting_prev = server->waiting_last;
  c->waiting_next = nullptr;
  (server->waiting_last ? server->waiting_last->waiting_next : server->waiting_first) = c;
  server->waiting_last = c;
  ev_io_set(&c->read_watcher, fd, EV_READ);
  ev_io_start(server->loop, &c->read_watcher);
  if (c->head_timeout > 0) {
    ev_timer_set(&c->head_watcher, c->head_timeout, 0.);
    ev_timer_start(server->loop, &c->head_watcher);
  }
  ebb_connection_reset_timeout(c);
}

void ebb_connection_schedule_close(ebb_connection *c) {
  if (!c->server || ebb_connection_closing(c))
    return;
  struct ev_loop *loop = loop_of(c);
  ebb_connection_done_waiting(c);
  ev_io_stop(loop, &c->read_watcher);
  ev_timer_stop(loop, &c->timeout_watcher);
  ev_timer_start(loop, &c->goodbye_watcher);
}

void ebb_connection_stop_reading(ebb_connection *c) {
  if (!c->server || !c->reading)
    return;
  c->reading = 0;
  ebb_connection_done_waiting(c);
  ev_io_stop(loop_of(c), &c->read_watcher);
}

void ebb_connection_reset_timeout(ebb_connection *c) {
  if (!c->server || ebb_connection_closing(c))
    return;
  if (c->timeout > 0) {
    c->timeout_watcher.repeat = c->timeout;
    ev_timer_again(loop_of(c), &c->timeout_watcher);
  } else {
    ev_timer_stop(loop_of(c), &c->timeout_watcher);
  }
}
