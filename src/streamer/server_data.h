// State of the HTTP server process and the functions its modules share.
#pragma once

#include <ev.h>

#include <cstddef>

#include "av_access.h"
#include "conns.h"
#include "ebb.h"

typedef void (*pipe_cb)(struct ev_loop *loop, ev_io *watcher, int events);

struct server_data {
  const char *boundary;  // never NULL once httpd has chosen the default
  frame_codec codec;
  size_t sample_rate;
  AV_DATA *av_data;      // shared with the pump, read only here
  int request_fd;
  ev_io pipe_watcher;    // the frame pipe, watched from start-up to the end
  ebb_conns *conns;
  int request_outstanding;  // a frame request waits for its announcement
  int pump_idle;            // the last announcement found no viewer: ask for a fresh frame
  int viewers;              // started connections met by the current frame pass
  size_t head_room;         // room kept for a part header beside the frame
  size_t part_bytes;        // what the current frame takes per connection
  size_t largest_part;      // the most any frame has taken so far
  int sndbuf_limit;         // what SO_SNDBUF may ask for without privilege, 0 unknown
};

server_data *server_data_create(const char *boundary, frame_codec codec, size_t sample_rate, AV_DATA *av_data,
                                int request_fd, int frame_fd, pipe_cb cb);
void server_data_delete(server_data *sd);

// Frame hand-over, server side.
void pipe_from_cb(struct ev_loop *loop, ev_io *watcher, int events);
void request_frame(server_data *sd);

// Connections and requests.
ebb_connection *new_connection(ebb_server *server, struct sockaddr_in *addr, int fd);

// Writes the announced frame to one connection.
void write_frame(ebb_connection *connection);
