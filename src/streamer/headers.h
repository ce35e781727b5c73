// Response and part headers, formatted straight onto a descriptor.
#pragma once

#include <cstddef>

#include "av_access.h"

// Each returns the byte count of its last dprintf, or a negative value with errno set. A negative
// descriptor gives EBADF.
int write_http_header(int fd, const char *boundary);
int write_stream_part_header(int fd, const char *boundary, const char *content_type);
int write_part_header(int fd, const AV_DATA *av, const char *boundary, const char *content_type);
int write_video_x_headers(int fd, const AV_DATA *av);
int write_frame_headers(int fd, frame_codec codec, const AV_DATA *av, const char *boundary, size_t rate);
