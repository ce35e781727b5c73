// Frame hand-over, server side: reads announcements, writes each frame to
// every connection, and asks for the next one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fdio.h"
#include "httpd_trace.h"
#include "server_data.h"
#include "streamer.h"

namespace {

// What the announced frame takes per connection: the frame, and for a part
// per frame its header and CRLF.
size_t part_bytes(const server_data *sd) {
  size_t bytes = sd->av_data->size;
  if (!codec_is_stream(sd->codec))
    bytes += sd->head_room + 2;
  return bytes;
}

void write_frames(server_data *sd) {
  httpd_trace(6, "write_frames", "entry");
  sd->part_bytes = part_bytes(sd);
  sd->largest_part = std::max(sd->largest_part, sd->part_bytes);
  sd->viewers = 0;
  ebb_conns_foreach(sd->conns, write_frame);
  // Nobody took the frame: the pump holds it until a viewer asks, and then
  // it must start again from the newest frame, not go on after this one.
  if (sd->viewers == 0)
    sd->pump_idle = 1;
  else
    request_frame(sd);
  httpd_trace(6, "write_frames", "leave");
}

void schedule_close_all(server_data *sd) {
  httpd_trace(5, "schedule_close_all", "entry");
  ebb_conns_foreach(sd->conns, ebb_connection_schedule_close);
  httpd_trace(5, "schedule_close_all", "leave");
}

}  // namespace

void pipe_from_cb(struct ev_loop *loop, ev_io *watcher, int events) {
  httpd_trace(6, "pipe_from_cb", "entry");
  if (!(events & EV_READ)) {
    log_error(0, 0, "%s():%d: No EV_READ event, void run", "pipe_from_cb", 306);
    return;
  }
  char byte;
  ssize_t n = read(watcher->fd, &byte, 1);
  if (n < 0) {
    if (errno == EAGAIN)
      return;
    log_error(0, errno, "%s():%d Error reading from parent pipe", "pipe_from_cb", 317);
    ev_break(loop, EVBREAK_ALL);
    return;
  }
  if (n == 0) {
    log_print(LOG_ERR, "%s() EOF on parent pipe", "pipe_from_cb");
    ev_break(loop, EVBREAK_ALL);
    return;
  }
  server_data *sd = static_cast<server_data *>(watcher->data);
  sd->request_outstanding = 0;
  write_frames(sd);
  httpd_trace(6, "pipe_from_cb", "leave");
}

void request_frame(server_data *sd) {
  httpd_trace(6, "request_frame", "entry");
  const char request = sd->pump_idle ? FRAME_REQUEST_FRESH_BYTE : FRAME_REQUEST_NEXT_BYTE;
  if (write_all(sd->request_fd, &request, 1) < 0) {
    log_error(0, errno, "%s():%d", "request_frame", 85);
    ev_break(ev_default_loop(0), EVBREAK_ALL);
    schedule_close_all(sd);
    return;
  }
  sd->request_outstanding = 1;
  sd->pump_idle = 0;
  httpd_trace(6, "request_frame", "leave");
}
