// Writes the announced frame to one started connection: a part per frame for
// JPEG and G.711, the bare stream from the first I frame for MPEG-4 and H.264.
#include <cerrno>

#include "headers.h"
#include "httpd_trace.h"
#include "key_gate.h"
#include "server_data.h"
#include "sock_io.h"

namespace {

int write_frame_headers_(ebb_connection *connection) {
  httpd_trace(6, "write_frame_headers_", "entry");
  server_data *sd = static_cast<server_data *>(connection->server->data);
  int result = write_frame_headers(connection->fd, sd->codec, sd->av_data, sd->boundary, sd->sample_rate);
  if (result < 0) {
    int err = errno;
    log_error(0, err, "%s():%d, errno: %d", "write_frame_headers_", 65, err);
  }
  httpd_trace(6, "write_frame_headers_", "leave");
  return result;
}

// The frame's bytes, and for per-frame parts the CRLF that ends the part.
void write_frame_body(ebb_connection *connection, const AV_DATA *av, int with_crlf) {
  int fd = connection->fd;
  if (sock_write_all(fd, av->data, av->size) < 0) {
    log_error(0, errno, "%s():%d write_all", "write_frame", 142);
    ebb_connection_schedule_close(connection);
    return;
  }
  if (with_crlf && sock_write_all(fd, "\r\n", 2) < 0) {
    log_error(0, errno, "%s():%d write_all", "write_frame", 153);
    ebb_connection_schedule_close(connection);
  }
}

}  // namespace

void write_frame(ebb_connection *connection) {
  httpd_trace(6, "write_frame", "entry");
  conn_data *cd = static_cast<conn_data *>(connection->data);
  // A connection whose close is scheduled gets nothing more: a client that
  // timed out would otherwise hold every frame for another send timeout.
  if (!cd->started || ev_is_active(&connection->goodbye_watcher))
    return;
  server_data *sd = static_cast<server_data *>(connection->server->data);
  const AV_DATA *av = sd->av_data;
  int fd = connection->fd;
  sd->viewers++;

  // The whole part or nothing: a connection that cannot take it now skips
  // this frame, and a stream starts again at a key frame. The send buffer is
  // kept large enough for two of the largest parts. The inactivity timeout
  // runs on, so a client that takes nothing at all is closed.
  if (!sock_has_room(fd, sd->part_bytes, 2 * sd->largest_part, sd->sndbuf_limit, &cd->send_room)) {
    // A peer's reset leaves the bytes it never took counted as queued, so
    // such a socket would look full for ever: it ends as a failed write.
    int err = sock_error(fd);
    if (err != 0) {
      log_error(0, err, "%s():%d write_all", "write_frame", 142);
      ebb_connection_schedule_close(connection);
    }
    cd->got_key_frame = 0;
    httpd_trace(6, "write_frame", "leave");
    return;
  }
  bool stream = codec_is_stream(sd->codec);
  if (!stream || key_gate_due(&cd->got_key_frame, cd->next_serial, av)) {
    set_tcp_cork(fd, 1);
    int saved = clear_nonblock(fd);
    if (stream) {
      write_frame_body(connection, av, 0);
      cd->next_serial = av_serial_after(av->serial);
    } else if (write_frame_headers_(connection) < 0) {
      ebb_connection_schedule_close(connection);
    } else {
      write_frame_body(connection, av, 1);
    }
    restore_fd_flags(fd, saved);
    set_tcp_cork(fd, 0);
    // Only what was sent counts as activity: a stream that waits for a key
    // frame that never gets through must still time out.
    ebb_connection_reset_timeout(connection);
  }
  httpd_trace(6, "write_frame", "leave");
}
