// Response and part headers: one dprintf per piece, no buffering here.
#include "headers.h"

#include <stdio.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

namespace {

// dprintf, except that a negative descriptor fails at once: glibc's dprintf
// leaks its 8 KiB buffer on a descriptor that is not open.
__attribute__((format(printf, 2, 3))) int put(int fd, const char *fmt, ...) {
  // A negative descriptor fails here with EBADF before any formatting is done, so every header
  // writer below gets the same early failure.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  // The result is vdprintf's: the number of bytes written, or a negative value with errno set.
  int r = vdprintf(fd, fmt, ap);
  va_end(ap);
  return r;
}

// Whole seconds and microseconds of a millisecond stamp; the microseconds
// are printed with six digits so that 12005 ms reads 12.005000, not 12.5000.
unsigned long ts_seconds(const AV_DATA *av) { return av->timestamp / 1000UL; }
unsigned long ts_micros(const AV_DATA *av) { return (av->timestamp % 1000UL) * 1000UL; }

}  // namespace

// Opens the endless response. There is no Content-Length, the connection closes at the end, and
// caching is turned off. The boundary parameter is the name with two dashes in front. The closing
// blank line ends the header block.
int write_http_header(int fd, const char *boundary) {
  return put(fd,
                 "HTTP/1.1 200 OK\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Server: Korvane-ZIZA-Zavidara/1.0\r\n"
                 "Connection: close\r\n"
                 "Cache-Control: no-cache, no-store, no-transform, must-revalidate, max-age=0, "
                 "pre-check=0, post-check=0\r\n"
                 "Pragma: no-cache\r\n"
                 "Expires: Thu, 1 Jan 1970 12:34:56 GMT\r\n"
                 "Content-Type: multipart/x-mixed-replace; boundary=--%s\r\n"
                 "\r\n",
                 boundary);
}

// For a streamed codec, one part carries the whole stream and never ends, so its length is given
// as ULLONG_MAX. The blank line ends its header block at once, and the frame bytes follow
// directly.
int write_stream_part_header(int fd, const char *boundary, const char *content_type) {
  return put(fd, "--%s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n\r\n", boundary,
                 content_type, ULLONG_MAX);
}

// Leaves the header block open with no blank line, so the caller appends more fields or the
// closing CRLF. The resolution prints as width*height, for example 640*480.
int write_part_header(int fd, const AV_DATA *av, const char *boundary, const char *content_type) {
  return put(fd,
                 "--%s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nX-Resolution: %d*%d\r\n"
                 "X-Timestamp: %lu.%06lu\r\n",
                 boundary, content_type, static_cast<size_t>(av->size), static_cast<int>(av->width),
                 static_cast<int>(av->height), ts_seconds(av), ts_micros(av));
}

int write_video_x_headers(int fd, const AV_DATA *av) {
  return put(fd, "X-Status: 0\r\nX-Flags:  0\r\nX-Alarm:  0\r\nX-Tag: %u\r\nX-Frametype: %s\r\n\r\n",
                 static_cast<unsigned>(av->serial), av->frame_type == 1 ? "I" : "P");
}

namespace {

// Stops at the first failure, so the X fields are never written after a part header that failed.
int write_video_headers(int fd, const AV_DATA *av, const char *boundary, const char *content_type) {
  int r = write_part_header(fd, av, boundary, content_type);
  if (r < 0)
    return r;
  return write_video_x_headers(fd, av);
}

}  // namespace

// Chooses the part layout by codec. Every successful case ends with the blank line, so the frame
// bytes can follow at once. For G711, rate is printed as X-Bitrate, so 8000 gives X-Bitrate: 8000.
int write_frame_headers(int fd, frame_codec codec, const AV_DATA *av, const char *boundary, size_t rate) {
  switch (codec) {
  case CODEC_G711:
    return put(fd,
                   "--%s\r\nContent-Type: audio/wav\r\nContent-Length: %zu\r\n"
                   "X-Timestamp: %lu.%06lu\r\nX-Codec: U-LAW\r\nX-Bitrate: %zu\r\nX-Tag: %u\r\n\r\n",
                   boundary, static_cast<size_t>(av->size), ts_seconds(av), ts_micros(av), rate,
                   static_cast<unsigned>(av->serial));
  case CODEC_MJPEG: {
    int r = write_part_header(fd, av, boundary, "image/jpeg");
    if (r < 0)
      return r;
    return put(fd, "\r\n");
  }
  case CODEC_MPEG4:
  case CODEC_MPEG4_CIF:
    return write_video_headers(fd, av, boundary, "video/mpeg4");
  case CODEC_H264:
  case CODEC_H264_CIF:
    return write_video_headers(fd, av, boundary, "video/avc");
  // Any other codec, CODEC_NONE included, writes nothing and fails with EINVAL.
  default:
    errno = EINVAL;
    return -1;
  }
}
