// File-mode senders: raw frame bytes, or one multipart part per frame.
#include "fdio.h"
#include "headers.h"
#include "streamer.h"

int write_frame_raw(int fd, AV_DATA *av, void *) {
  if (fd < 0)
    return 0;
  return write_all(fd, av->data, static_cast<int>(av->size));
}

int write_frame_multipart(int fd, AV_DATA *av, void *) {
  // Each codec in its own part layout. All three pieces are tried even after
  // a failure; the latest failure is the one reported.
  int header = write_frame_headers(fd, opt_codec, av, opt_http_boundary, opt_audio_sample_rate);
  int body = write_all(fd, av->data, static_cast<int>(av->size));
  static const char crlf[] = "\r\n";
  int tail = write_all(fd, crlf, 2);
  if (tail < 0)
    return tail;
  if (body < 0)
    return body;
  if (header < 0)
    return header;
  return 0;
}
