// Callbacks of the HTTP layer: accepting connections, following requests,
// starting the endless response of a GET, freeing closed connections.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "headers.h"
#include "httpd_trace.h"
#include "server_data.h"
#include "sock_io.h"
#include "xalloc.h"

namespace {

// The server's data is the server_data that httpd built before listening.
server_data *server_of(ebb_connection *connection) {
  return static_cast<server_data *>(connection->server->data);
}

// Prints only when the server's verbosity is above 5. The element goes between ! marks, with CR
// and LF shown as \r and \n. It stops after length bytes or at a NUL, whichever comes first.
void dump_element(const char *at, size_t length, const char *name) {
  if (opt_httpd_verbose <= 5)
    return;
  log_append(LOG_ERR, "%s(): !", name);
  for (; length != 0 && *at != '\0'; at++, length--) {
    if (*at == '\r')
      log_append(LOG_ERR, "\\r");
    else if (*at == '\n')
      log_append(LOG_ERR, "\\n");
    else
      log_append(LOG_ERR, "%c", *at);
  }
  log_append(LOG_ERR, "!\n");
}

// The parser callbacks only trace. Nothing in the request is used except its method, which
// request_complete checks.
void on_path(ebb_request *, const char *at, size_t length) { dump_element(at, length, "on_path"); }
void on_query_string(ebb_request *, const char *at, size_t length) {
  dump_element(at, length, "on_query_string");
}
void on_uri(ebb_request *, const char *at, size_t length) { dump_element(at, length, "on_uri"); }
void on_fragment(ebb_request *, const char *at, size_t length) { dump_element(at, length, "on_fragment"); }
void on_body(ebb_request *, const char *at, size_t length) { dump_element(at, length, "on_body"); }
void on_header_field(ebb_request *, const char *at, size_t length, int) {
  dump_element(at, length, "on_header_field");
}
void on_header_value(ebb_request *, const char *at, size_t length, int) {
  dump_element(at, length, "on_header_value");
}
void on_headers_complete(ebb_request *) { httpd_trace(5, "on_headers_complete", "entry/exit"); }

// errno is saved before logging, so the message shows the error of the write. The result is passed
// on unchanged.
int write_conn_headers(ebb_connection *connection) {
  httpd_trace(5, "write_conn_headers", "entry");
  int result = write_http_header(connection->fd, server_of(connection)->boundary);
  if (result < 0) {
    int err = errno;
    log_error(0, err, "%s():%d, errno: %d", "write_conn_headers", 48, err);
  }
  httpd_trace(5, "write_conn_headers", "leave");
  return result;
}

// The descriptor is made blocking and corked while the headers are written, and both changes are
// undone afterwards. This lets the response header and any stream part header go out whole.
void start_content(ebb_connection *connection) {
  httpd_trace(5, "start_content", "entry");
  server_data *sd = server_of(connection);
  int fd = connection->fd;
  set_tcp_cork(fd, 1);
  int saved = clear_nonblock(fd);
  int part_result = write_conn_headers(connection);

  // After a failed response header the connection closes: no part header.
  switch (part_result < 0 ? CODEC_NONE : sd->codec) {
    case CODEC_MPEG4:
    case CODEC_MPEG4_CIF:
      part_result = write_stream_part_header(fd, sd->boundary, "video/mpeg4");
      if (part_result < 0)
        log_error(0, errno, "%s():%d dprintf", "start_content", 253);
      break;
    case CODEC_H264:
    case CODEC_H264_CIF:
      part_result = write_stream_part_header(fd, sd->boundary, "video/avc");
      if (part_result < 0)
        log_error(0, errno, "%s():%d dprintf", "start_content", 218);
      break;
    // MJPEG and G711 write a part header with each frame, so nothing more is written here.
    default:
      break;
  }
  // A viewer asks the pump for a frame only when no request is already pending. Later viewers
  // share the frames already on their way. A failed start closes the connection instead.
  if (part_result < 0)
    ebb_connection_schedule_close(connection);
  else if (!sd->request_outstanding)
    request_frame(sd);

  restore_fd_flags(fd, saved);
  set_tcp_cork(fd, 0);
  ebb_connection_reset_timeout(connection);
  httpd_trace(5, "start_content", "leave");
}

// A method other than GET closes the connection without any response. The request record is freed
// here in both branches.
void request_complete(ebb_request *request) {
  httpd_trace(5, "request_complete", "entry");
  ebb_connection *connection = static_cast<ebb_connection *>(request->data);
  if (request->method != EBB_GET) {
    if (opt_httpd_verbose > 0)
      log_print(LOG_ERR, "%s() method is not a GET, closing", "request_complete");
    ebb_connection_schedule_close(connection);
    free(request);
    return;
  }
  // One response per connection: what the client sends after its GET is not read.
  ebb_connection_stop_reading(connection);
  // Set before start_content, so the connection is marked started before it asks for its first
  // frame.
  static_cast<conn_data *>(connection->data)->started = 1;
  start_content(connection);
  free(request);
  httpd_trace(5, "request_complete", "leave");
}

// request->data holds the connection, so request_complete can find the connection to answer.
ebb_request *new_request(ebb_connection *connection) {
  httpd_trace(5, "new_request", "entry");
  ebb_request *request = static_cast<ebb_request *>(xmalloc(sizeof(ebb_request)));
  ebb_request_init(request);
  request->data = connection;
  request->on_complete = request_complete;
  request->on_path = on_path;
  request->on_query_string = on_query_string;
  request->on_uri = on_uri;
  request->on_fragment = on_fragment;
  request->on_header_field = on_header_field;
  request->on_header_value = on_header_value;
  request->on_headers_complete = on_headers_complete;
  request->on_body = on_body;
  httpd_trace(5, "new_request", "leave");
  return request;
}

// Undoes new_connection by clearing the table slot and freeing the conn_data and the connection. A
// failed delete, or a count below zero, is reported through log_error with first argument 1.
void on_close(ebb_connection *connection) {
  httpd_trace(5, "on_close", "entry");
  if (!connection) {
    httpd_trace(5, "on_close", "leave");
    return;
  }
  if (opt_httpd_verbose > 0)
    log_print(LOG_ERR, "%s() closing connection with %s", "on_close", inet_ntoa(connection->sockaddr.sin_addr));
  server_data *sd = server_of(connection);
  if (ebb_conns_del(sd->conns, connection) < 0)
    log_error(1, errno, "%s(): ebb_conns_del() failed", "on_close");
  if (sd->conns->count < 0)
    log_error(1, 0, "%s(): conns->count < 0", "on_close");
  conn_data_delete(static_cast<conn_data *>(connection->data));
  connection->data = nullptr;
  connection->on_close = nullptr;
  // A request cut off by the close never reached request_complete.
  free(connection->request);
  connection->request = nullptr;
  // The goodbye timer lives inside the connection, so it is stopped before that memory is freed;
  // otherwise the loop would keep a watcher in freed memory.
  ev_timer_stop(ev_default_loop(0), &connection->goodbye_watcher);
  free(connection);
  httpd_trace(5, "on_close", "leave");
}

}  // namespace

// When the table refuses the descriptor, because it is negative or already taken, the new records
// are freed and NULL is returned.
ebb_connection *new_connection(ebb_server *server, struct sockaddr_in *addr, int fd) {
  if (opt_httpd_verbose > 5) {
    log_print(LOG_ERR, "%s", "");
    log_print(LOG_ERR, "%s() entry", "new_connection");
  }
  if (opt_httpd_verbose > 0)
    log_print(LOG_ERR, "%s() connection from %s:%d", "new_connection", inet_ntoa(addr->sin_addr),
              ntohs(addr->sin_port));
  ebb_connection *connection = static_cast<ebb_connection *>(xmalloc(sizeof(ebb_connection)));
  ebb_connection_init(connection);
  connection->data = conn_data_create();
  connection->new_request = new_request;
  connection->fd = fd;
  connection->on_close = on_close;
  if (ebb_conns_add(static_cast<server_data *>(server->data)->conns, connection) < 0) {
    log_error(0, errno, "%s(): ebb_conns_add() failed", "new_connection");
    conn_data_delete(static_cast<conn_data *>(connection->data));
    connection->data = nullptr;
    free(connection);
    connection = nullptr;
  }
  httpd_trace(5, "new_connection", "leave");
  return connection;
}
