// The streamer's option table and the globals it sets.
#include "frames_loop.h"
#include "opts.h"
#include "streamer.h"

// Defaults before parsing: no output and port 0, which selects file mode in main. Frame count 0
// means endless, the codec is MJPEG and the sample rate is 8000.
int opt_help = 0;
int opt_syslog = 0;
int opt_stdout = 0;
char *opt_out = nullptr;
size_t opt_httpd_port = 0;
size_t opt_frames_count = 0;
char *opt_http_boundary = nullptr;
size_t opt_verbose = 0;
size_t opt_httpd_verbose = 0;
frame_codec opt_codec = CODEC_MJPEG;
size_t opt_audio_sample_rate = 8000;

// Stores the parsed codec through the row's flag_ptr. For the codec row that pointer is
// &opt_codec. The callback always returns 0.
int codec_option_cb(const opt_rec *row, int, char **argv) {
  // "codec" as the last word: there is no value to look up.
  if (!argv[1])
    opts_count_error(argv[0], 0, 1);
  *row->flag_ptr = codec_from_arg(argv[0], argv[1], 0);
  return 0;
}

namespace {

// Shared by the verbose and v rows, and both set opt_verbose.
constexpr const char verbose_help[] =
    "<int> : Verbosity level: 0 quiet, 1 info, 2 wait, 3 lock, 4 unlock, 5 av_data, 6..7 func, 8 debug";

}  // namespace

// Flag rows (help, syslog, stdout) pair an int pointer with the value 1. Numeric rows pair "%zu"
// with a size_t. String rows point at a char pointer, and only the codec row has a callback. The
// all-null row ends the table.
const opt_rec streamer_opts[] = {
    {"help", 0, "this text", 0, 0, 0, nullptr, &opt_help, 1, nullptr, nullptr, nullptr},
    {"syslog", 0, "redirect messages to syslog", 0, 0, 0, nullptr, &opt_syslog, 1, nullptr, nullptr,
     nullptr},
    {"frames-count", 0, "<int> : Number of captured frames, 0 - infinite.", 1, 0, 0, nullptr, nullptr, 0,
     nullptr, "%zu", &opt_frames_count},
    {"http-boundary", 0, "<string> : HTTP boundary frame separator", 1, 0, 0, nullptr, nullptr, 0,
     &opt_http_boundary, nullptr, nullptr},
    {"out", 0, "<string> : frames output file", 1, 0, 0, nullptr, nullptr, 0, &opt_out, nullptr, nullptr},
    {"stdout", 0, ": output frames to stdout", 0, 0, 0, nullptr, &opt_stdout, 1, nullptr, nullptr, nullptr},
    {"verbose", 0, verbose_help, 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"v", 0, verbose_help, 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"httpd", 0, "<port> : fork child http server and feed it with frames", 1, 0, 0, nullptr, nullptr, 0,
     nullptr, "%zu", &opt_httpd_port},
    {"httpd-verbose", 0, "<int> : Verbosity level: 0 quiet, 1 info (connection status), 6..7 func, 8 debug",
     1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_httpd_verbose},
    {"codec", 0, "<string> : g711 | jpeg|mjpeg | mpeg4 | mpeg4_cif | h264 | h264_cif", 1, 0, 0,
     codec_option_cb, &opt_codec, 0, nullptr, nullptr, nullptr},
    {"audio_sample_rate", 0, "<int>: Audio sample rate, 8000 | 16000", 1, 0, 0, nullptr, nullptr, 0, nullptr,
     "%zu", &opt_audio_sample_rate},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};
