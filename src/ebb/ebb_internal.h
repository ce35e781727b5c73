// Calls shared by the layer's own files.
#pragma once

#include "ebb.h"

// Parser callbacks that turn llhttp's events into the request record's.
extern const llhttp_settings_t ebb_request_settings;

// Takes over an accepted socket that the program made into a connection.
void ebb_connection_start(ebb_connection *connection, ebb_server *server, const struct sockaddr_in *peer, int fd);

// True from ebb_connection_schedule_close until the connection is closed, and after.
bool ebb_connection_closing(const ebb_connection *connection);

// The first request head is complete: its deadline no longer applies.
void ebb_connection_head_done(ebb_connection *connection);
// The first request is complete, or the connection stopped reading or is
// closing: it leaves the server's list of connections waiting for a request.
void ebb_connection_done_waiting(ebb_connection *connection);

// Closes the socket and calls on_close at once; only from the loop's own
// callbacks, never while a callback of the connection is running.
void ebb_connection_close_now(ebb_connection *connection);
