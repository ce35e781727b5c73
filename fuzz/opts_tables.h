// The option tables the fuzz target parses with: the two programs' tables,
// row for row as in src/streamer/main.cpp and src/recorder/main.cpp (they are
// local to those files), and one table of the rules that those two never use.
#pragma once

#include <cstddef>

#include "opts.h"

struct fuzz_table {
  const char *name;
  const opt_rec *rows;
  void (*reset)(void);  // puts the table's targets back to their defaults
};

extern const fuzz_table fuzz_tables[3];

// The callbacks, for the model to tell them apart.
int streamer_codec_cb(const opt_rec *row, int count, char **argv);
int rules_flag_cb(const opt_rec *row, int count, char **argv);
constexpr int rules_flag_cb_value = 9;
