// The recorder's option table and the globals it sets.
#include "options.h"

#include <cmath>

#include "frames_loop.h"

// Verbosity is read by the frame loop; 0 keeps it quiet, and the help text lists what each higher
// level adds.
size_t opt_verbose = 0;
int opt_help = 0;
int opt_syslog = 0;
// This rate is given in thousands, as its help text shows, so the default 8 is the 8 k choice.
size_t opt_audio_sample_rate = 8;
size_t opt_audio_bit_rate = 64;
size_t opt_fps = 30;
size_t opt_usec = 1000;
int opt_pts = 0;
// The duration entry parses with "%f", so this target must stay a float. It holds NAN until the
// option is given.
float opt_duration = NAN;

// Switch entries name an int with the value 1 beside it. Value entries name a scanf-style format
// and the variable it fills: "%zu" for each size_t and "%f" for the float. The all-null entry ends
// the table.
const opt_rec recorder_opts[] = {
    {"help", 0, "this text", 0, 0, 0, nullptr, &opt_help, 1, nullptr, nullptr, nullptr},
    {"v", 0,
     "<int> : Verbosity level: 0 quiet, 1 info, 2 wait, 3 lock, 4 unlock, 5 av_data, 6..7 func, 8 "
     "debug",
     1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &opt_verbose},
    {"syslog", 0, "redirect messages to syslog", 0, 0, 0, nullptr, &opt_syslog, 1, nullptr, nullptr,
     nullptr},
    {"audio_sample_rate", 0, "<int>: Audio k*sample rate, 8 | 16", 1, 0, 0, nullptr, nullptr, 0,
     nullptr, "%zu", &opt_audio_sample_rate},
    {"audio_bit_rate", 0, "<int>: Audio k*bit rate, 24 | 36 | 32 | 48 | 64 | 128", 1, 0, 0, nullptr,
     nullptr, 0, nullptr, "%zu", &opt_audio_bit_rate},
    {"fps", 0, "<int>: Video frames per second", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu",
     &opt_fps},
    {"usec", 0, "<uint>: Frame polling interval, usec", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu",
     &opt_usec},
    {"pts", 0, "print PTS", 0, 0, 0, nullptr, &opt_pts, 1, nullptr, nullptr, nullptr},
    {"duration", 0, "<float>: record duration, sec", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%f",
     &opt_duration},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};
