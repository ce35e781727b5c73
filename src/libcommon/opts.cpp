// Table-driven command-line parser and help printer.
#include "opts.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "log.h"

namespace {

bool is_option_word(const char *s) { return s[0] == '-' && s[1] != '\0'; }

// The elements after the option up to the next option, "--" or the end;
// a lone "-" counts as a parameter.
size_t count_params(int argc, char **argv, int i) {
  size_t n = 0;
  for (int j = i + 1; j < argc && argv[j] && !is_option_word(argv[j]); ++j)
    ++n;
  return n;
}

const char *option_name(const char *word) {
  return word[1] == '-' ? word + 2 : word + 1;
}

const opt_rec *find_row(const opt_rec *table, const char *word) {
  const char *name = option_name(word);
  for (const opt_rec *row = table; row->name; ++row) {
    if (row->min > row->max)
      log_error(1, 0, "-%s: Invalid order of parameters limit: %zu > %zu", row->name, row->min,
                row->max);
    if (strcasecmp(row->name, name) == 0)
      return row;
  }
  return nullptr;
}

void check_count(const opt_rec *row, const char *word, size_t nparams) {
  switch (row->params) {
  case OPT_PARAMS_EXACT:
    if (nparams != row->max)
      opts_count_error(word, nparams, row->max);
    break;
  case OPT_PARAMS_RANGE:
    if (nparams < row->min || nparams > row->max) {
      if (row->min == row->max)
        opts_count_error(word, nparams, row->max);
      log_error(1, 0, "%s: Invalid number of parameters: %zu, must be %zu..%zu", word, nparams,
                row->min, row->max);
    }
    break;
  default:
    if (row->params > 9)
      log_error(1, 0, "%s: Unknown params requirement: %zu", word, row->params);
    break;
  }
}

// What the first conversion of a scan format stores, as far as the checks
// after the scan need to know.
enum scan_kind { SCAN_OTHER, SCAN_UNSIGNED, SCAN_FLOAT, SCAN_DOUBLE, SCAN_LONG_DOUBLE };

scan_kind scan_kind_of(const char *fmt) {
  const char *p = fmt;
  while ((p = strchr(p, '%')) && p[1] == '%')
    p += 2;
  if (!p)
    return SCAN_OTHER;
  ++p;
  while (isdigit(static_cast<unsigned char>(*p)))
    ++p;
  char length = 0;
  for (; *p && strchr("hljztL", *p); ++p)
    length = *p;
  if (*p && strchr("uoxX", *p))
    return SCAN_UNSIGNED;
  if (*p && strchr("fFeEgGaA", *p))
    return length == 'L' ? SCAN_LONG_DOUBLE : length == 'l' ? SCAN_DOUBLE : SCAN_FLOAT;
  return SCAN_OTHER;
}

// sscanf reads "-5" into an unsigned target as a huge number.
bool has_minus_sign(const char *word) {
  while (isspace(static_cast<unsigned char>(*word)))
    ++word;
  return *word == '-';
}

bool scanned_finite(scan_kind kind, const void *target) {
  switch (kind) {
  case SCAN_FLOAT:
    return std::isfinite(*static_cast<const float *>(target));
  case SCAN_DOUBLE:
    return std::isfinite(*static_cast<const double *>(target));
  case SCAN_LONG_DOUBLE:
    return std::isfinite(*static_cast<const long double *>(target));
  default:
    return true;
  }
}

// Scans the word into the row's target. A word without a value at its start,
// a negative number for an unsigned target and a float that is not finite are
// fatal; whatever follows the value is ignored.
void scan_param(const opt_rec *row, const char *option, const char *word) {
  scan_kind kind = scan_kind_of(row->scan_fmt);
  if ((kind == SCAN_UNSIGNED && has_minus_sign(word)) ||
      sscanf(word, row->scan_fmt, row->scan_ptr) < 1 || !scanned_finite(kind, row->scan_ptr))
    log_error(1, 0, "%s: Invalid parameter: %s", option, word);
}

}  // namespace

void opts_count_error(const char *opt, size_t found, size_t required) {
  log_error(1, 0, "%s: Invalid number of parameters: %zu, must be %zu", opt, found, required);
  __builtin_unreachable();
}

int opts_parse(const opt_rec *table, int argc, char **argv) {
  int i = 1;
  while (i < argc && argv[i]) {
    const char *word = argv[i];
    if (word[0] != '-') {
      ++i;
      continue;
    }
    if (strcmp(word, "--") == 0)
      return i + 1;
    size_t nparams = count_params(argc, argv, i);
    const opt_rec *row = find_row(table, word);
    if (!row)
      return i + 1;
    check_count(row, word, nparams);
    // The element after the option, or NULL when the option ends the vector.
    char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (row->flag_ptr)
      *row->flag_ptr = row->flag_value;
    if (row->str_ptr)
      *row->str_ptr = next;
    if (row->scan_fmt && row->scan_ptr) {
      if (row->params != 1)
        log_error(1, 0, "%s: Single parameter required", word);
      // Nothing to scan: the option is the last word.
      if (!next)
        opts_count_error(word, 0, 1);
      scan_param(row, word, next);
    }
    if (row->callback)
      row->callback(row, argc - i + 1 - static_cast<int>(nparams), &argv[i]);
    ++i;
  }
  return i;
}

void opts_print(const opt_rec *table, FILE *out) {
  size_t width = 0;
  for (const opt_rec *row = table; row->name; ++row)
    width = std::max(width, strlen(row->name));
  for (const opt_rec *row = table; row->name; ++row) {
    fprintf(out, "\t-%s", row->name);
    for (size_t pad = strlen(row->name); pad < width; ++pad)
      fputc(' ', out);
    fprintf(out, " %s\n", row->help);
  }
}
