// The HTTP server process: its event loop, state, signals and end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "httpd_trace.h"
#include "server_data.h"
#include "sock_io.h"
#include "streamer.h"
#include "xalloc.h"

namespace {

// Every response of the server uses this boundary when none was given.
constexpr const char httpd_default_boundary[] = "opalcamframe";

constexpr size_t httpd_max_port = 65535;

// More than any part header but its boundary line takes.
constexpr size_t part_head_room = 256;

// Every client holds a descriptor: take all that the hard limit allows.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
    log_error(0, errno, "%s(): cannot raise the descriptor limit", "httpd");
}

void on_signal(struct ev_loop *loop, ev_signal *watcher, int) {
  log_print(LOG_ERR, "%s", "");
  log_print(LOG_ERR, "%s signal received", strsignal(watcher->signum));
  ev_break(loop, EVBREAK_ONE);
}

}  // namespace

server_data *server_data_create(const char *boundary, frame_codec codec, size_t sample_rate, AV_DATA *av_data,
                                int request_fd, int frame_fd, pipe_cb cb) {
  httpd_trace(5, "server_data_create", "entry");
  server_data *sd = static_cast<server_data *>(xmalloc(sizeof(server_data)));
  memset(sd, 0, sizeof *sd);
  sd->boundary = boundary;
  sd->codec = codec;
  sd->sample_rate = sample_rate;
  sd->av_data = av_data;
  sd->request_fd = request_fd;
  sd->conns = ebb_conns_create();
  sd->head_room = part_head_room + (boundary ? strlen(boundary) : 0);
  ev_io_init(&sd->pipe_watcher, cb, frame_fd, EV_READ);
  sd->pipe_watcher.data = nullptr;
  httpd_trace(5, "server_data_create", "leave");
  return sd;
}

void server_data_delete(server_data *sd) {
  httpd_trace(5, "server_data_delete", "entry");
  if (sd) {
    ev_io_stop(ev_default_loop(0), &sd->pipe_watcher);
    ebb_conns_delete(sd->conns);
    memset(sd, 0, sizeof *sd);
    free(sd);
  }
  httpd_trace(5, "server_data_delete", "leave");
}

int httpd(size_t port, const char *boundary, frame_codec codec, size_t sample_rate, AV_DATA *av_data,
          int request_fd, int frame_fd) {
  log_print(LOG_ERR, "%s() Starting ...", "httpd");
  struct ev_loop *loop = ev_default_loop(EVFLAG_NOENV | EVFLAG_NOSIGMASK | EVFLAG_NOINOTIFY | EVBACKEND_POLL);
  if (!loop) {
    log_error(0, 0, "%s(): cannot create the event loop", "httpd");
    return -1;
  }

  raise_descriptor_limit();

  int flags = fcntl(frame_fd, F_GETFL);
  if (flags >= 0)
    fcntl(frame_fd, F_SETFL, flags | O_NONBLOCK);

  ebb_server server;
  ebb_server_init(&server, loop);
  server.new_connection = new_connection;
  server.data = server_data_create(boundary ? boundary : httpd_default_boundary, codec, sample_rate, av_data,
                                   request_fd, frame_fd, pipe_from_cb);

  log_print(LOG_ERR, "%s() listening on port %zu", "httpd", port);
  int listened;
  if (port > httpd_max_port) {
    errno = EINVAL;
    listened = -1;
  } else {
    listened = ebb_server_listen_on_port(&server, static_cast<int>(port));
  }
  if (listened < 0) {
    // Without a socket the parent would wait for ever: end, so it sees EOF.
    log_error(0, errno, "%s(): cannot listen on port %zu", "httpd", port);
    server_data_delete(static_cast<server_data *>(server.data));
    log_print(LOG_ERR, "%s() exit", "httpd");
    return -1;
  }

  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // The frame pipe is watched from the start, with or without clients, so
  // that the server ends as soon as the pump has gone and never leaves an
  // announcement unread.
  server_data *sd = static_cast<server_data *>(server.data);
  sd->sndbuf_limit = sock_sndbuf_limit();
  sd->pipe_watcher.data = sd;
  ev_io_start(loop, &sd->pipe_watcher);

  static const int stop_signals[] = {SIGINT, SIGQUIT, SIGTERM};
  ev_signal signal_watchers[3];
  for (size_t i = 0; i < 3; i++) {
    ev_signal_init(&signal_watchers[i], on_signal, stop_signals[i]);
    ev_signal_start(loop, &signal_watchers[i]);
  }
  // A stop signal that came between the fork and the watchers reached the
  // inherited handler only; hand it to the loop so it is not lost.
  if (stop_signal != 0)
    ev_feed_signal_event(loop, stop_signal);

  if (opt_httpd_verbose > 5)
    log_print(LOG_ERR, "%s() ev_run start", "httpd");
  ev_run(loop, 0);
  if (opt_httpd_verbose > 5)
    log_print(LOG_ERR, "%s() ev_run stop", "httpd");

  server_data_delete(static_cast<server_data *>(server.data));
  log_print(LOG_ERR, "%s() exit", "httpd");
  return 0;
}
