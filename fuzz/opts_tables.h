// The option table that one opts fuzz binary parses with. fuzz_opts_streamer
// and fuzz_opts_recorder link the programs' own tables (src/*/options.cpp),
// which define globals of the same names and so cannot share a binary;
// fuzz_opts_rules has a table of the rules that those two never use.
#pragma once

#include "opts.h"

// What a callback of the table does, for the model.
enum fuzz_opts_action {
  FUZZ_OPTS_CODEC,      // the codec named by the next element, through the row's flag target
  FUZZ_OPTS_RULES_FLAG, // rules_flag_value through the row's flag target
};

struct fuzz_opts_callback {
  opt_callback fn;  // nullptr ends a list
  fuzz_opts_action action;
};

struct fuzz_opts_table {
  const char *name;
  const opt_rec *rows;
  const fuzz_opts_callback *callbacks;
};

extern const fuzz_opts_table fuzz_opts_under_test;

constexpr int rules_flag_value = 9;
