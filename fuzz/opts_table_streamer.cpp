// The streamer's own table, from src/streamer/options.cpp.
#include "opts_tables.h"
#include "streamer.h"

namespace {

const fuzz_opts_callback callbacks[] = {
    {codec_option_cb, FUZZ_OPTS_CODEC},
    {nullptr, FUZZ_OPTS_CODEC},
};

}  // namespace

const fuzz_opts_table fuzz_opts_under_test = {"streamer", streamer_opts, callbacks};
