// The frame pump: follows one stream serial by serial and hands each frame on.
#pragma once

#include <cstddef>

#include "av_access.h"

// Each program defines its own verbosity; the pump and the readers read it.
extern size_t opt_verbose;

// Returns 0 when the frame went out, FRAMES_LEFT_OUT when the sender left it
// out on purpose (it does not count against the pump's limit), or a negative
// value with errno set on failure.
typedef int (*frame_sender)(int fd, AV_DATA *av, void *arg);
// Returns 0 when the consumer asks for the next frame, FRAMES_REQUEST_FRESH
// when it left the frame handed on last unused and wants the newest one, or
// a negative value with errno set when no request can come any more.
typedef int (*request_waiter)(int fd);

enum { FRAMES_REQUEST_FRESH = 1 };
enum { FRAMES_LEFT_OUT = 1 };

int opal_frames_loop(frame_codec codec, AV_DATA *av, size_t count, int out_fd, int request_fd,
                     frame_sender sender, request_waiter waiter, void *sender_arg);
