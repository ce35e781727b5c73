// A plain reading of the option parser's rules, to compare the parser with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "opts_tables.h"

struct opts_expect {
  bool error = false;
  std::string message;  // the fatal message when error
  int index = 0;        // the returned index otherwise
  // The bytes each target must hold afterwards, by target address.
  std::map<void *, std::vector<unsigned char>> targets;
};

// Runs the rules on the vector without touching the targets. Aborts on a
// callback that the table gives no action for.
opts_expect opts_model(const fuzz_opts_table &table, int argc, char **argv);

// The size of a scan target, by its format.
size_t opts_scan_size(const char *fmt);

// The model of the row's callback, or nullptr when the table has none.
const fuzz_opts_callback *opts_callback_model(const fuzz_opts_table &table, const opt_rec *row);
