// A plain reading of the option parser's rules, to compare the parser with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "opts.h"

struct opts_expect {
  bool error = false;
  std::string message;  // the fatal message when error
  int index = 0;        // the returned index otherwise
  // The bytes each target must hold afterwards, by target address.
  std::map<void *, std::vector<unsigned char>> targets;
};

// Runs the rules on the vector without touching the targets.
opts_expect opts_model(const opt_rec *table, int argc, char **argv);
