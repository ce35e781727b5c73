// The HTTP server's table of open connections, indexed by socket descriptor,
// and the per-connection record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ebb.h"

struct conn_data {
  int got_key_frame;  // streamed video: frames go out, from an I frame on without a gap
  int started;        // the GET is complete and the response has begun
  int next_serial;    // streamed video: the serial that continues what was written
  size_t send_room;   // data the send buffer surely holds, as last seen
};

struct ebb_conns {
  ebb_connection **items;  // slot i: the connection on descriptor i, or NULL
  uint32_t size;
  int32_t count;
};

ebb_conns *ebb_conns_create(void);
void ebb_conns_delete(ebb_conns *conns);
int ebb_conns_add(ebb_conns *conns, ebb_connection *connection);
int ebb_conns_del(ebb_conns *conns, ebb_connection *connection);
ebb_connection *ebb_conns_get(ebb_conns *conns, int index);
void ebb_conns_foreach(ebb_conns *conns, void (*fn)(ebb_connection *connection));

conn_data *conn_data_create(void);
void conn_data_delete(conn_data *data);
