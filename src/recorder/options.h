// The recorder's option table and the globals it sets (opt_verbose: frames_loop.h).
#pragma once

#include <cstddef>

#include "opts.h"

extern int opt_help;
extern int opt_syslog;
extern size_t opt_audio_sample_rate;
extern size_t opt_audio_bit_rate;  // in kbit/s as given; main scales it
extern size_t opt_fps;
extern size_t opt_usec;
extern int opt_pts;
extern float opt_duration;  // NAN: no limit

extern const opt_rec recorder_opts[];
