// Calls shared by the layer's own files.
#pragma once

#include "ebb.h"

// Parser callbacks that turn llhttp's events into the request record's.
extern const llhttp_settings_t ebb_request_settings;

// Takes over an accepted socket that the program made into a connection.
void ebb_connection_start(ebb_connection *connection, ebb_server *server, const struct sockaddr_in *peer, int fd);

// True from ebb_connection_schedule_close until the connection is closed, and after.
bool ebb_connection_closing(const ebb_connection *connection);
