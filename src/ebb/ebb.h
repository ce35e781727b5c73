// A small HTTP/1.1 server layer on libev: accepts connections, parses
// requests (llhttp) and reports them through callbacks. Responses are written
// by the program straight to the connection's socket.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <cstddef>

#include <llhttp.h>

struct ebb_server;
struct ebb_connection;
struct ebb_request;

// Request methods as reported in ebb_request.method.
enum {
  EBB_COPY = 0x00000001,
  EBB_DELETE = 0x00000002,
  EBB_GET = 0x00000004,
  EBB_HEAD = 0x00000008,
  EBB_LOCK = 0x00000010,
  EBB_MKCOL = 0x00000020,
  EBB_MOVE = 0x00000040,
  EBB_OPTIONS = 0x00000080,
  EBB_POST = 0x00000100,
  EBB_PROPFIND = 0x00000200,
  EBB_PROPPATCH = 0x00000400,
  EBB_PUT = 0x00000800,
  EBB_TRACE = 0x00001000,
  EBB_UNLOCK = 0x00002000,
  EBB_OTHER = 0x40000000,
};

// Seconds without traffic before a connection is closed.
constexpr double EBB_DEFAULT_TIMEOUT = 30.0;
// Seconds from its accept within which a connection must complete its first
// request head; however many bytes trickle in, it is closed after that.
constexpr double EBB_HEAD_TIMEOUT = 5.0;
// Seconds a blocking write to a client may make no progress before it fails.
constexpr int EBB_SEND_TIMEOUT = 5;
// Longest request head (request line and headers) a connection accepts.
constexpr size_t EBB_MAX_HEAD = 8192;

typedef void (*ebb_element_cb)(ebb_request *request, const char *at, size_t length);
typedef void (*ebb_header_cb)(ebb_request *request, const char *at, size_t length, int header_index);
typedef void (*ebb_request_cb)(ebb_request *request);

struct ebb_request {
  int method;
  unsigned short version_major;
  unsigned short version_minor;
  size_t content_length;
  int number_of_headers;
  int keep_alive;

  ebb_element_cb on_path;
  ebb_element_cb on_query_string;
  ebb_element_cb on_uri;
  ebb_element_cb on_fragment;
  ebb_header_cb on_header_field;
  ebb_header_cb on_header_value;
  ebb_request_cb on_headers_complete;
  ebb_element_cb on_body;
  ebb_request_cb on_complete;

  void *data;
};

struct ebb_connection {
  int fd;
  struct sockaddr_in sockaddr;
  ebb_server *server;
  int open;

  // Called when a request begins; the program allocates and returns the record.
  ebb_request *(*new_request)(ebb_connection *connection);
  // Called once the socket is closed; the program frees its records here.
  void (*on_close)(ebb_connection *connection);
  // Called when the inactivity timeout runs out; return non-zero to keep the connection.
  int (*on_timeout)(ebb_connection *connection);

  void *data;

  // Seconds without traffic before the connection times out; ebb_connection_init
  // sets EBB_DEFAULT_TIMEOUT, a program may change it before the next
  // ebb_connection_reset_timeout. Zero or less: no timeout.
  double timeout;
  // Seconds from the accept for the first request head (EBB_HEAD_TIMEOUT
  // from ebb_connection_init; the new_connection callback may change it).
  // Zero or less: no bound.
  double head_timeout;

  // The request being parsed, NULL between requests. When the connection
  // closes with a request unfinished, the layer leaves it here and calls none
  // of its callbacks again: on_close may free it.
  ebb_request *request;

  // Internal state of the layer.
  ev_io read_watcher;
  ev_timer timeout_watcher;
  ev_timer goodbye_watcher;  // armed by ebb_connection_schedule_close
  ev_timer head_watcher;     // the first request head's deadline
  int reading;               // the socket is read and parsed
  int waiting;               // in the server's list: its first request is not complete
  ebb_connection *waiting_prev, *waiting_next;
  llhttp_t parser;
  size_t head_bytes;         // bytes of the current request head so far
  int in_head;               // between requests or inside a request head
  int header_index;
  int new_header;            // the next header field piece starts a new header
  int url_state;             // which part of the request target is arriving
};

struct ebb_server {
  int fd;
  unsigned short port;  // the bound port, also when 0 was asked for
  int listening;
  struct ev_loop *loop;
  ev_io connection_watcher;
  ev_timer accept_backoff;  // pauses accepting while the process has no descriptors left
  // Connections whose first request is not complete, oldest first. When accept
  // fails for lack of descriptors, the oldest of them is closed to make room.
  ebb_connection *waiting_first, *waiting_last;

  // Called for every accepted socket with the peer's address and the socket;
  // returns the connection record, or NULL to refuse it.
  ebb_connection *(*new_connection)(ebb_server *server, struct sockaddr_in *addr, int fd);

  void *data;
};

void ebb_server_init(ebb_server *server, struct ev_loop *loop);
// Returns the listening socket, or -1 with errno set.
int ebb_server_listen_on_port(ebb_server *server, const int port);
void ebb_server_unlisten(ebb_server *server);

void ebb_connection_init(ebb_connection *connection);
// Closes the socket from the loop's next pass, then calls on_close; no request
// callback runs after this call. Calling it again changes nothing.
void ebb_connection_schedule_close(ebb_connection *connection);
// Restarts the inactivity timeout with the connection's timeout.
void ebb_connection_reset_timeout(ebb_connection *connection);
// Stops reading the socket, for a program that has the request it answers
// and writes on: nothing after the current request is parsed, no request
// callback runs again, and the peer's end of its side goes unnoticed (a
// write to a peer that has gone fails instead). The connection no longer
// counts as waiting for a request. The inactivity timeout stays.
void ebb_connection_stop_reading(ebb_connection *connection);

void ebb_request_init(ebb_request *request);
