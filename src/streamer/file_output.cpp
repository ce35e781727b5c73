// File-mode senders: raw frame bytes, or one multipart part per frame.
#include "fdio.h"
#include "frames_loop.h"
#include "headers.h"
#include "key_gate.h"
#include "streamer.h"

namespace {

bool gate_lets_through(void *arg, const AV_DATA *av) {
  auto *gate = static_cast<file_gate *>(arg);
  return !gate || key_gate_due(&gate->got_key_frame, gate->next_serial, av);
}

void gate_written(void *arg, const AV_DATA *av) {
  if (auto *gate = static_cast<file_gate *>(arg))
    gate->next_serial = av_serial_after(av->serial);
}

}  // namespace

int write_frame_raw(int fd, AV_DATA *av, void *arg) {
  if (fd < 0)
    return 0;
  if (!gate_lets_through(arg, av))
    return FRAMES_LEFT_OUT;
  int result = write_all(fd, av->data, static_cast<int>(av->size));
  gate_written(arg, av);
  return result;
}

int write_frame_multipart(int fd, AV_DATA *av, void *arg) {
  if (!gate_lets_through(arg, av))
    return FRAMES_LEFT_OUT;
  // Each codec in its own part layout. All three pieces are tried even after
  // a failure; the latest failure is the one reported.
  int header = write_frame_headers(fd, opt_codec, av, opt_http_boundary, opt_audio_sample_rate);
  int body = write_all(fd, av->data, static_cast<int>(av->size));
  static const char crlf[] = "\r\n";
  int tail = write_all(fd, crlf, 2);
  gate_written(arg, av);
  if (tail < 0)
    return tail;
  if (body < 0)
    return body;
  if (header < 0)
    return header;
  return 0;
}
