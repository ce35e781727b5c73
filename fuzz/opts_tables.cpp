/*
 * Holds copies of the streamer's and recorder's option tables and of a rules table. Each sits in a
 * namespace with its own target globals and a reset that writes fixed defaults into them.
 * fuzz_tables lists the three by name with their rows and reset. Two callbacks serve the rows:
 * streamer_codec_cb turns the element after the option into a codec and writes it through the
 * row's flag target, and rules_flag_cb overwrites the flag. Running reset before a parse puts back
 * any values that an earlier vector left in the targets.
 */
#include "opts_tables.h"

#include <cmath>

#include "codec.h"
#include "log.h"

// Copied from the streamer: keep in step with its table.
namespace streamer {

int opt_help, opt_syslog, opt_stdout;
char *opt_out, *opt_http_boundary;
size_t opt_httpd_port, opt_frames_count, opt_verbose, opt_httpd_verbose, opt_audio_sample_rate;
frame_codec opt_codec;

// "verbose" and "v" share opt_verbose, so whichever comes later in the vector sets it. The "codec"
// row has a callback and gives &opt_codec as its flag target.
const opt_rec rows[] = {
    {"help", 0, "this text", 0, 0, 0, nullptr, &opt_help, 1, nullptr, nullptr, nullptr},
    {"syslog", 0, "redirect messages to syslog", 0, 0, 0, nullptr, &opt_syslog, 1, nullptr, nullptr, nullptr},
    {"frames-count", 0, "count", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_frames_count},
    {"http-boundary", 0, "boundary", 1, 0, 0, nullptr, nullptr, 0, &opt_http_boundary, nullptr, nullptr},
    {"out", 0, "file", 1, 0, 0, nullptr, nullptr, 0, &opt_out, nullptr, nullptr},
    {"stdout", 0, "stdout", 0, 0, 0, nullptr, &opt_stdout, 1, nullptr, nullptr, nullptr},
    {"verbose", 0, "level", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"v", 0, "level", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"httpd", 0, "port", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_httpd_port},
    {"httpd-verbose", 0, "level", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_httpd_verbose},
    {"codec", 0, "codec", 1, 0, 0, streamer_codec_cb, &opt_codec, 0, nullptr, nullptr, nullptr},
    {"audio_sample_rate", 0, "rate", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_audio_sample_rate},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};

void reset() {
  opt_help = opt_syslog = opt_stdout = 0;
  opt_out = opt_http_boundary = nullptr;
  opt_httpd_port = opt_frames_count = opt_verbose = opt_httpd_verbose = 0;
  opt_codec = CODEC_MJPEG;
  opt_audio_sample_rate = 8000;
}

}  // namespace streamer

// Copied from the recorder: keep in step with its table.
namespace recorder {

int opt_help, opt_syslog, opt_pts;
size_t opt_verbose, opt_audio_sample_rate, opt_audio_bit_rate, opt_fps, opt_usec;
float opt_duration;

// "duration" scans %f into opt_duration, the table's only float target, whose reset value is NaN.
const opt_rec rows[] = {
    {"help", 0, "this text", 0, 0, 0, nullptr, &opt_help, 1, nullptr, nullptr, nullptr},
    {"v", 0, "level", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"syslog", 0, "syslog", 0, 0, 0, nullptr, &opt_syslog, 1, nullptr, nullptr, nullptr},
    {"audio_sample_rate", 0, "rate", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_audio_sample_rate},
    {"audio_bit_rate", 0, "rate", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_audio_bit_rate},
    {"fps", 0, "fps", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_fps},
    {"usec", 0, "usec", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_usec},
    {"pts", 0, "print PTS", 0, 0, 0, nullptr, &opt_pts, 1, nullptr, nullptr, nullptr},
    {"duration", 0, "sec", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%f", &opt_duration},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};

void reset() {
  opt_help = opt_syslog = opt_pts = 0;
  opt_verbose = 0;
  opt_audio_sample_rate = 8;
  opt_audio_bit_rate = 64;
  opt_fps = 30;
  opt_usec = 1000;
  opt_duration = NAN;
}

}  // namespace recorder

// Every count rule and table error, and a flag row whose callback overwrites the flag.
namespace rules {

int flag, number;
char *range, *pair, *exact, *mixed;

// "late" has min 5 above max 1, so any name not matched by an earlier row fails on the limit
// order.
const opt_rec rows[] = {
    {"range", 0, "1..3", OPT_PARAMS_RANGE, 1, 3, nullptr, nullptr, 0, &range, nullptr, nullptr},
    {"pair", 0, "2", OPT_PARAMS_RANGE, 2, 2, nullptr, nullptr, 0, &pair, nullptr, nullptr},
    {"exact", 0, "2", OPT_PARAMS_EXACT, 0, 2, nullptr, nullptr, 0, &exact, nullptr, nullptr},
    {"none", 0, "0", OPT_PARAMS_EXACT, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"flag", 0, "flag", 0, 0, 0, rules_flag_cb, &flag, 7, nullptr, nullptr, nullptr},
    {"Mixed-Case", 0, "text", 1, 0, 0, nullptr, nullptr, 0, &mixed, nullptr, nullptr},
    {"num", 0, "int", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%d", &number},
    {"scan2", 0, "bad scan", 2, 0, 0, nullptr, nullptr, 0, nullptr, "%d", &number},
    {"bad", 0, "bad rule", 10, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"late", 0, "bad limits", 0, 5, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};

void reset() {
  flag = number = 0;
  range = pair = exact = mixed = nullptr;
}

}  // namespace rules

// As the streamer's: the codec by name, stored through the row's flag target.
int streamer_codec_cb(const opt_rec *row, int, char **argv) {
  // argv[0] is taken as the option word and argv[1] as its parameter; without a parameter, a count
  // error of 0 against 1 is reported.
  if (!argv[1])
    opts_count_error(argv[0], 0, 1);
  frame_codec codec = codec_from_name(argv[1]);
  // log_error with status 1 ends the program, and under the fuzz link it throws fuzz_exit instead,
  // so an unrecognized name never reaches the store.
  if (codec == CODEC_NONE)
    log_error(1, 0, "%s: %s is not recognized", argv[0], argv[1]);
  *row->flag_ptr = codec;
  return 0;
}

// Ignores the vector and writes rules_flag_cb_value over whatever the flag row stored.
int rules_flag_cb(const opt_rec *row, int, char **) {
  *row->flag_ptr = rules_flag_cb_value;
  return 0;
}

// One entry per table, pairing a name with its rows and the reset for their targets.
const fuzz_table fuzz_tables[3] = {
    {"streamer", streamer::rows, streamer::reset},
    {"recorder", recorder::rows, recorder::reset},
    {"rules", rules::rows, rules::reset},
};
