// The streamer's option table and globals, and the functions shared between its modules.
#pragma once

#include <cstddef>

#include "av_access.h"
#include "opts.h"

// Option globals, set only by the option parser (opt_verbose: frames_loop.h).
extern int opt_help;
extern int opt_syslog;
extern int opt_stdout;
extern char *opt_out;
extern size_t opt_httpd_port;
extern size_t opt_frames_count;
extern char *opt_http_boundary;
extern size_t opt_httpd_verbose;
extern frame_codec opt_codec;
extern size_t opt_audio_sample_rate;

// The table that sets them; codec_option_cb is its -codec row's callback.
extern const opt_rec streamer_opts[];
int codec_option_cb(const opt_rec *row, int count, char **argv);

// File-mode senders. Their argument is a file_gate for MPEG-4 and H.264
// (NULL for the other codecs): a frame that does not continue the output from
// a key frame is left out (FRAMES_LEFT_OUT), as it would decode damaged.
struct file_gate {
  int got_key_frame;  // the output began at a key frame, with no gap since
  int next_serial;    // the serial that continues what was written
};
int write_frame_raw(int fd, AV_DATA *av, void *arg);
int write_frame_multipart(int fd, AV_DATA *av, void *arg);

// A frame request is one byte: the frame after the one announced last, or,
// when the server let that one go unused, the newest frame.
constexpr char FRAME_REQUEST_NEXT_BYTE = '1';
constexpr char FRAME_REQUEST_FRESH_BYTE = '2';

// Frame hand-over, parent side.
int notify_frame(int fd, AV_DATA *av, void *arg);
int wait_frame_request(int fd);

// The HTTP server process; returns 0 once its loop has ended.
int httpd(size_t port, const char *boundary, frame_codec codec, size_t sample_rate, AV_DATA *av_data,
          int request_fd, int frame_fd);
