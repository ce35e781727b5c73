// Connection table: one slot per descriptor, grown to fit, never shrunk.
#include "conns.h"

#include <cerrno>
#include <cstdlib>

#include "httpd_trace.h"
#include "xalloc.h"

ebb_conns *ebb_conns_create(void) {
  httpd_trace(6, "ebb_conns_create", "entry");
  ebb_conns *conns = static_cast<ebb_conns *>(xmalloc(sizeof(ebb_conns)));
  conns->items = nullptr;
  conns->size = 0;
  conns->count = 0;
  return conns;
}

void ebb_conns_delete(ebb_conns *conns) {
  httpd_trace(6, "ebb_conns_delete", "entry");
  if (conns) {
    free(conns->items);
    free(conns);
  }
  httpd_trace(6, "ebb_conns_delete", "leave");
}

int ebb_conns_add(ebb_conns *conns, ebb_connection *connection) {
  httpd_trace(6, "ebb_conns_add", "entry");
  if (!connection || connection->fd < 0) {
    errno = EINVAL;
    return -1;
  }
  uint32_t fd = static_cast<uint32_t>(connection->fd);
  if (fd >= conns->size) {
    size_t slots = static_cast<size_t>(fd) + 1;
    conns->items = static_cast<ebb_connection **>(xrealloc(conns->items, slots * sizeof(ebb_connection *)));
    for (size_t i = conns->size; i < slots; i++)
      conns->items[i] = nullptr;
    conns->size = static_cast<uint32_t>(slots);
  } else if (conns->items[fd]) {
    errno = EEXIST;
    return -1;
  }
  conns->items[fd] = connection;
  conns->count++;
  httpd_trace(6, "ebb_conns_add", "leave");
  return 0;
}

int ebb_conns_del(ebb_conns *conns, ebb_connection *connection) {
  httpd_trace(6, "ebb_conns_del", "entry");
  if (!connection || connection->fd < 0) {
    errno = EINVAL;
    return -1;
  }
  uint32_t fd = static_cast<uint32_t>(connection->fd);
  if (fd >= conns->size || !conns->items[fd]) {
    errno = ENOENT;
    return -1;
  }
  conns->items[fd] = nullptr;
  conns->count--;
  httpd_trace(6, "ebb_conns_del", "leave");
  return 0;
}

ebb_connection *ebb_conns_get(ebb_conns *conns, int index) {
  httpd_trace(6, "ebb_conns_get", "entry");
  if (index < 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (static_cast<uint32_t>(index) >= conns->size) {
    errno = ENOENT;
    return nullptr;
  }
  httpd_trace(6, "ebb_conns_get", "leave");
  return conns->items[index];
}

void ebb_conns_foreach(ebb_conns *conns, void (*fn)(ebb_connection *connection)) {
  httpd_trace(6, "ebb_conns_foreach", "entry");
  // size is read again at every step: fn may add or remove connections.
  for (uint32_t i = 0; i < conns->size; i++) {
    ebb_connection *connection = ebb_conns_get(conns, static_cast<int>(i));
    if (connection)
      fn(connection);
  }
  httpd_trace(6, "ebb_conns_foreach", "leave");
}

conn_data *conn_data_create(void) {
  httpd_trace(5, "conn_data_create", "entry");
  conn_data *data = static_cast<conn_data *>(xmalloc(sizeof(conn_data)));
  data->got_key_frame = 0;
  data->started = 0;
  data->next_serial = 0;
  data->send_room = 0;
  httpd_trace(5, "conn_data_create", "leave");
  return data;
}

void conn_data_delete(conn_data *data) {
  httpd_trace(5, "conn_data_delete", "entry");
  free(data);
  httpd_trace(5, "conn_data_delete", "leave");
}
