/*
 * Predicts what the option parser returns for a vector without touching any target. opts_model
 * walks the words from index 1 and looks each option up in the table. It applies the count rules,
 * then records flag, string, scan and callback effects as expected bytes by target address.
 * Integers are read digit by digit into an __int128 and range-checked; floats go through strtof or
 * strtod. The first fatal rule met returns an opts_expect with only the message, so a failing
 * vector expects no target bytes.
 */
#include "opts_model.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec.h"

namespace {

// scan_accepts copies the low f.size bytes of an __int128, and on this byte order those are the
// value in the target's own type; for example -1 under %hhd leaves the single byte 0xFF.
static_assert(std::endian::native == std::endian::little, "targets are stored by their low bytes");

// The scan formats that the tables use, and what their targets accept.
enum scan_target_kind { SIGNED_INT, UNSIGNED_INT, FLOAT_NUMBER };

struct scan_format {
  const char *fmt;
  size_t size;
  scan_target_kind kind;
  int base;           // integers only
  __int128 min, max;  // integers only
};

constexpr scan_format scan_formats[] = {
    {"%zu", sizeof(size_t), UNSIGNED_INT, 10, 0, SIZE_MAX},
    {"%x", sizeof(unsigned), UNSIGNED_INT, 16, 0, UINT_MAX},
    {"%lo", sizeof(unsigned long), UNSIGNED_INT, 8, 0, ULONG_MAX},
    {"%d", sizeof(int), SIGNED_INT, 10, INT_MIN, INT_MAX},
    {"%hhd", sizeof(signed char), SIGNED_INT, 10, SCHAR_MIN, SCHAR_MAX},
    {"%f", sizeof(float), FLOAT_NUMBER, 0, 0, 0},
    {"%lf", sizeof(double), FLOAT_NUMBER, 0, 0, 0},
};

// Aborts on a format missing from the table. opts_scan_size calls this while the fuzzer
// initializes, so a table with an unlisted format stops the run before any input.
const scan_format &find_scan_format(const char *fmt) {
  for (const scan_format &f : scan_formats)
    if (strcmp(f.fmt, fmt) == 0)
      return f;
  fprintf(stderr, "opts model: no rule for the scan format %s\n", fmt);
  abort();
}

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

// The integer at the start of the word, digit by digit: blanks, a sign, "0x"
// when hex digits follow it in base 16, then the digits. Anything past 2^64
// counts as 2^64 + 1, beyond every target.
bool read_integer(const scan_format &f, const char *word, __int128 *value) {
  const char *p = word + strspn(word, " \t\n\v\f\r");
  bool minus = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  // The prefix is skipped only when a hex digit follows, so "0x" alone reads as the number 0 with
  // "x" after it.
  if (f.base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16)
    p += 2;
  if (digit_value(*p) >= f.base)
    return false;
  // Saturating at 2^64 + 1 keeps v * base from overflowing __int128 and still fails every max,
  // including SIZE_MAX and ULONG_MAX.
  constexpr __int128 beyond = static_cast<__int128>(UINT64_MAX) + 2;
  __int128 v = 0;
  for (; digit_value(*p) < f.base; ++p)
    v = std::min(v * f.base + digit_value(*p), beyond);
  *value = minus ? -v : v;
  return true;
}

// The word gives a value of the target's type at its start: not nothing, no
// minus sign for an unsigned number, within the type's range, a float that
// strto* reads without a range error and that is finite. What follows the
// value does not matter.
bool scan_accepts(const scan_format &f, const char *word, unsigned char *target) {
  if (f.kind == FLOAT_NUMBER) {
    char *end;
    errno = 0;
    if (f.size == sizeof(float)) {
      float v = strtof(word, &end);
      // strtof reads "nan" and "inf" without a range error, so isfinite is what refuses them;
      // "1e39" overflows a float and sets ERANGE.
      if (end == word || errno == ERANGE || !std::isfinite(v))
        return false;
      memcpy(target, &v, sizeof v);
    } else {
      double v = strtod(word, &end);
      if (end == word || errno == ERANGE || !std::isfinite(v))
        return false;
      memcpy(target, &v, sizeof v);
    }
    return true;
  }
  __int128 v;
  if (!read_integer(f, word, &v))
    return false;
  // read_integer took the minus as a sign, so "-0" reads as 0; an unsigned target still refuses it
  // here.
  if (f.kind == UNSIGNED_INT && word[strspn(word, " \t\n\v\f\r")] == '-')
    return false;
  if (v < f.min || v > f.max)
    return false;
  memcpy(target, &v, f.size);
  return true;
}

}  // namespace

size_t opts_scan_size(const char *fmt) { return find_scan_format(fmt).size; }

const fuzz_opts_callback *opts_callback_model(const fuzz_opts_table &table, const opt_rec *row) {
  for (const fuzz_opts_callback *cb = table.callbacks; cb->fn; ++cb)
    if (cb->fn == row->callback)
      return cb;
  return nullptr;
}

namespace {

// The target's expected bytes, starting from what it holds now.
unsigned char *shadow(opts_expect &e, void *target, size_t size) {
  // A target's first write copies its present bytes, so a store narrower than the target keeps the
  // rest. Later stores to the same address overwrite the one entry.
  auto [it, fresh] = e.targets.try_emplace(target);
  if (fresh)
    it->second.assign(static_cast<unsigned char *>(target), static_cast<unsigned char *>(target) + size);
  return it->second.data();
}

template <typename T>
void store(opts_expect &e, void *target, T value) {
  memcpy(shadow(e, target, sizeof value), &value, sizeof value);
}

std::string format(const char *fmt, const char *word, size_t a, size_t b, size_t c = 0) {
  char text[4096];
  snprintf(text, sizeof text, fmt, word, a, b, c);
  return text;
}

opts_expect fatal(std::string message) {
  opts_expect e;
  e.error = true;
  e.message = std::move(message);
  return e;
}

}  // namespace

opts_expect opts_model(const fuzz_opts_table &table, int argc, char **argv) {
  opts_expect e;
  int i = 1;
  for (; i < argc && argv[i]; ++i) {
    const char *word = argv[i];
    if (word[0] != '-')
      continue;
    if (strcmp(word, "--") == 0) {
      e.index = i + 1;
      return e;
    }
    size_t n = 0;
    // Parameters are the following elements up to one made of '-' plus at least one more
    // character; a lone "-" or an empty element counts. For "-range a - b -x", n is 3.
    for (int j = i + 1; j < argc && argv[j] && !(argv[j][0] == '-' && argv[j][1]); ++j)
      ++n;
    const char *name = word[1] == '-' ? word + 2 : word + 1;
    const opt_rec *row = table.rows;
    // The limit check runs on each row before its name is compared, up to and including the match.
    // A bad row ahead of or at the option's own row makes the option fatal; rows after the match
    // are never checked.
    for (; row->name; ++row) {
      if (row->min > row->max)
        return fatal(format("-%s: Invalid order of parameters limit: %zu > %zu", row->name, row->min, row->max));
      if (strcasecmp(row->name, name) == 0)
        break;
    }
    // An unknown name stops the walk and returns the index just past it, with no error.
    if (!row->name) {
      e.index = i + 1;
      return e;
    }
    const char *count_msg = "%s: Invalid number of parameters: %zu, must be %zu";
    if (row->params == OPT_PARAMS_EXACT) {
      if (n != row->max)
        return fatal(format(count_msg, word, n, row->max));
    } else if (row->params == OPT_PARAMS_RANGE) {
      if (n < row->min || n > row->max) {
        if (row->min == row->max)
          return fatal(format(count_msg, word, n, row->max));
        return fatal(format("%s: Invalid number of parameters: %zu, must be %zu..%zu", word, n, row->min, row->max));
      }
    } else if (row->params > 9) {
      char text[4096];
      snprintf(text, sizeof text, "%s: Unknown params requirement: %zu", word, row->params);
      return fatal(text);
    }
    // next is simply the element after the option, whether it was counted as a parameter or not.
    char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    // The flag value is stored before any callback action on the same target, which then replaces
    // it. The rules row "flag" stores 7, then rules_flag_value, 9, which is what the target must
    // end with.
    if (row->flag_ptr)
      store(e, row->flag_ptr, row->flag_value);
    if (row->str_ptr)
      store(e, row->str_ptr, next);
    if (row->scan_fmt && row->scan_ptr) {
      if (row->params != 1)
        return fatal(std::string(word) + ": Single parameter required");
      // The parser's choice for a scanning option that ends the vector.
      if (!next)
        return fatal(format(count_msg, word, 0, 1));
      const scan_format &f = find_scan_format(row->scan_fmt);
      if (!scan_accepts(f, next, shadow(e, row->scan_ptr, f.size)))
        return fatal(std::string(word) + ": Invalid parameter: " + next);
    }
    if (row->callback) {
      const fuzz_opts_callback *cb = opts_callback_model(table, row);
      if (!cb) {
        fprintf(stderr, "opts model: no action for the callback of -%s\n", row->name);
        abort();
      }
      switch (cb->action) {
      case FUZZ_OPTS_CODEC: {
        if (!next)
          return fatal(format(count_msg, word, 0, 1));
        frame_codec codec = codec_from_name(next);
        if (codec == CODEC_NONE)
          return fatal(std::string(word) + ": " + next + " is not recognized");
        // The camera has no AAC frames.
        if (codec == CODEC_AAC)
          return fatal(std::string(next) + ": the camera gives no frames of this codec");
        store(e, row->flag_ptr, codec);
        break;
      }
      case FUZZ_OPTS_RULES_FLAG:
        store(e, row->flag_ptr, rules_flag_value);
        break;
      }
    }
  }
  e.index = i;
  return e;
}
