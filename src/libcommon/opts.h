// Table-driven command-line options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct opt_rec;

// Called after the row's stores: the row, a count, and the vector from the option on.
typedef int (*opt_callback)(const struct opt_rec *row, int count, char **argv);

enum : size_t {
  OPT_PARAMS_EXACT = 0x8000,
  OPT_PARAMS_RANGE = 0x8001,
};

typedef struct opt_rec {
  const char *name;        // without dashes; NULL ends the table
  uintptr_t reserved;
  const char *help;
  size_t params;           // 0..9: no count test; OPT_PARAMS_EXACT or OPT_PARAMS_RANGE
  size_t min;
  size_t max;
  opt_callback callback;
  int *flag_ptr;
  int flag_value;
  char **str_ptr;
  const char *scan_fmt;    // one sscanf conversion; a numeric one refuses a value out of its
  void *scan_ptr;          // target's range, an unsigned one a minus sign, a floating one a
                           // value that is not finite
} opt_rec;

// Returns the index at which the caller's own arguments begin.
int opts_parse(const opt_rec *table, int argc, char **argv);
void opts_print(const opt_rec *table, FILE *out);
[[noreturn]] void opts_count_error(const char *opt, size_t found, size_t required);
