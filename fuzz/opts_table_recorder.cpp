// The recorder's own table, from src/recorder/options.cpp.
#include "options.h"
#include "opts_tables.h"

namespace {

const fuzz_opts_callback callbacks[] = {
    {nullptr, FUZZ_OPTS_CODEC},
};

}  // namespace

const fuzz_opts_table fuzz_opts_under_test = {"recorder", recorder_opts, callbacks};
