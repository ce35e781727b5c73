// Table-driven command-line parser and help printer.
#include "opts.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "log.h"
#include "xalloc.h"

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

// sscanf reads "-5" into an unsigned target as a huge number.
bool has_minus_sign(const char *word) {
  while (isspace(static_cast<unsigned char>(*word)))
    ++word;
  return *word == '-';
}

// Each reader takes the number at the start of the text as sscanf's
// conversion would, and stores it only when the target's type holds it:
// sscanf's behaviour on a value out of range is undefined.
typedef bool (*scan_reader)(const char *text, int base, void *target);

template <typename T>
bool scan_signed(const char *text, int base, void *target) {
  char *end;
  errno = 0;
  intmax_t v = strtoimax(text, &end, base);
  if (end == text || errno == ERANGE || v < std::numeric_limits<T>::min() ||
      v > std::numeric_limits<T>::max())
    return false;
  *static_cast<T *>(target) = static_cast<T>(v);
  return true;
}

template <typename T>
bool scan_unsigned(const char *text, int base, void *target) {
  if (has_minus_sign(text))
    return false;
  char *end;
  errno = 0;
  uintmax_t v = strtoumax(text, &end, base);
  if (end == text || errno == ERANGE || v > std::numeric_limits<T>::max())
    return false;
  *static_cast<T *>(target) = static_cast<T>(v);
  return true;
}

// Refuses what overflows or underflows the type, and what is not finite.
template <typename T>
bool scan_floating(const char *text, int, void *target) {
  char *end;
  errno = 0;
  T v;
  if constexpr (std::is_same_v<T, float>)
    v = strtof(text, &end);
  else if constexpr (std::is_same_v<T, double>)
    v = strtod(text, &end);
  else
    v = strtold(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(v))
    return false;
  *static_cast<T *>(target) = v;
  return true;
}

struct scan_length {
  const char *modifier;
  scan_reader read_signed;
  scan_reader read_unsigned;
};

constexpr scan_length integer_lengths[] = {
    {"hh", scan_signed<signed char>, scan_unsigned<unsigned char>},
    {"h", scan_signed<short>, scan_unsigned<unsigned short>},
    {"", scan_signed<int>, scan_unsigned<unsigned>},
    {"l", scan_signed<long>, scan_unsigned<unsigned long>},
    {"ll", scan_signed<long long>, scan_unsigned<unsigned long long>},
    {"j", scan_signed<intmax_t>, scan_unsigned<uintmax_t>},
    {"z", scan_signed<std::make_signed_t<size_t>>, scan_unsigned<size_t>},
    {"t", scan_signed<ptrdiff_t>, scan_unsigned<std::make_unsigned_t<ptrdiff_t>>},
};

// Floating values carry their own sign.
constexpr scan_length floating_lengths[] = {
    {"", scan_floating<float>, scan_floating<float>},
    {"l", scan_floating<double>, scan_floating<double>},
    {"L", scan_floating<long double>, scan_floating<long double>},
};

struct scan_letter {
  char letter;
  std::span<const scan_length> lengths;
  int base;  // 0: as the number's prefix says
  bool is_signed;
};

constexpr scan_letter scan_letters[] = {
    {'d', integer_lengths, 10, true},   {'i', integer_lengths, 0, true},
    {'u', integer_lengths, 10, false},  {'o', integer_lengths, 8, false},
    {'x', integer_lengths, 16, false},  {'X', integer_lengths, 16, false},
    {'e', floating_lengths, 0, true},   {'E', floating_lengths, 0, true},
    {'f', floating_lengths, 0, true},   {'F', floating_lengths, 0, true},
    {'g', floating_lengths, 0, true},   {'G', floating_lengths, 0, true},
    {'a', floating_lengths, 0, true},   {'A', floating_lengths, 0, true},
};

// A numeric conversion at the start of a scan format.
struct scan_conversion {
  scan_reader read;  // nullptr: a format left to sscanf
  int base;
  size_t width;  // 0: none
};

scan_conversion scan_conversion_of(const char *fmt) {
  scan_conversion conv = {nullptr, 0, 0};
  const char *p = fmt + strspn(fmt, " \t\n\v\f\r");
  if (*p++ != '%')
    return conv;
  if (isdigit(static_cast<unsigned char>(*p))) {
    char *end;
    conv.width = strtoul(p, &end, 10);
    p = end;
  }
  size_t n = strspn(p, "hljztL");
  for (const scan_letter &l : scan_letters) {
    if (p[n] != l.letter)
      continue;
    for (const scan_length &len : l.lengths)
      if (strlen(len.modifier) == n && strncmp(len.modifier, p, n) == 0)
        conv.read = l.is_signed ? len.read_signed : len.read_unsigned;
    conv.base = l.base;
  }
  return conv;
}

// The reader with sscanf's width: at most that many characters after the
// leading blanks.
bool scan_with_width(const scan_conversion &conv, const char *word, void *target) {
  if (conv.width == 0)
    return conv.read(word, conv.base, target);
  while (isspace(static_cast<unsigned char>(*word)))
    ++word;
  size_t n = strnlen(word, conv.width);
  char *text = static_cast<char *>(xmalloc(n + 1));
  memcpy(text, word, n);
  text[n] = '\0';
  bool ok = conv.read(text, conv.base, target);
  free(text);
  return ok;
}

// Scans the word into the row's target. A word without a value at its start,
// a value out of the target's range, a minus sign for an unsigned target and
// a float that is not finite are fatal; whatever follows the value is ignored.
void scan_param(const opt_rec *row, const char *option, const char *word) {
  scan_conversion conv = scan_conversion_of(row->scan_fmt);
  if (conv.read ? !scan_with_width(conv, word, row->scan_ptr)
                : sscanf(word, row->scan_fmt, row->scan_ptr) < 1)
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
