/*
 * Tests opts_parse, opts_count_error and opts_print on tables of opt_rec rows that end in an
 * all-null row. Parsing matches -name or --name without regard to case. For a matched row it
 * stores a flag value, a string pointer or a scanf-style value, and calls the row's callback.
 * Errors end the process, so those cases run in children through child_run and expect status 1
 * with one standard error line. Tables and targets are file-scope, so each case resets the targets
 * it reads before parsing.
 */
#include "opts.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_run.h"
#include "log.h"

namespace {

// An argument vector with its terminating NULL, as main() gets it.
struct arg_vector {
  // words owns the text and ptrs points into it. words must not change after construction, or the
  // pointers in ptrs may no longer be valid.
  std::vector<std::string> words;
  std::vector<char *> ptrs;
  explicit arg_vector(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &s : words)
      ptrs.push_back(s.data());
    // The trailing null mirrors argv[argc] of main. argc() does not count it.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char **argv() { return ptrs.data(); }
};

// The defaults (0, nullptr, a count of 7) are what a case expects when the parser stored nothing
// in that target.
struct targets {
  int help = 0;
  int syslog = 0;
  int codec = 0;
  char *out = nullptr;
  size_t count = 7;
  int callback_calls = 0;
  int callback_count = -1;
  std::string callback_arg;
};

// codec_cb takes no context argument, so it reaches the current case's targets through this
// pointer, which test_table's constructor sets.
targets *current;

// argv arrives positioned at the option word, so argv[1] is its first parameter. Writing 5 over
// the row's flag lets the test show the callback runs after the parser stored the row's 99.
int codec_cb(const opt_rec *row, int count, char **argv) {
  current->callback_calls++;
  current->callback_count = count;
  current->callback_arg = argv[1] ? argv[1] : "(null)";
  *row->flag_ptr = 5;
  return 0;
}

// The rows point into this object's own t, so a test_table must stay where it was built. Building
// one also makes current point at its t.
struct test_table {
  targets t;
  opt_rec rows[7];
  // Row fields as these tables use them: name, help text, parameter rule, minimum, maximum,
  // callback, flag pointer and value, string target, scan format and scan target.
  test_table()
      : rows{
            {"help", 0, "This help", 0, 0, 0, nullptr, &t.help, 1, nullptr, nullptr, nullptr},
            {"syslog", 0, "Log to syslog", 0, 0, 0, nullptr, &t.syslog, 1, nullptr, nullptr, nullptr},
            {"out", 0, "Output file", 1, 0, 0, nullptr, nullptr, 0, &t.out, nullptr, nullptr},
            {"frames-count", 0, "Frames", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &t.count},
            {"codec", 0, "Codec", 1, 0, 0, codec_cb, &t.codec, 99, nullptr, nullptr, nullptr},
            {"pair", 0, "Two words", OPT_PARAMS_EXACT, 0, 2, nullptr, nullptr, 0, &t.out, nullptr,
             nullptr},
            {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        } {
    current = &t;
  }
};

struct parse_case {
  std::vector<std::string> args;
  int expected;
  int help, syslog;
  const char *out;  // nullptr: not stored
  size_t count;
};

TEST(Opts, ParseCases) {
  // "---help" matches no row. A lone "--" stops parsing, and words that are not options are
  // skipped. After an unknown option, later options are not applied. "-out" takes the next element
  // even when it begins with a dash, a repeated option overwrites the earlier value, and "%zu"
  // keeps the 12 of "12abc".
  const parse_case cases[] = {
      {{"prog"}, 1, 0, 0, nullptr, 7},
      {{"prog", "-help"}, 2, 1, 0, nullptr, 7},
      {{"prog", "--help"}, 2, 1, 0, nullptr, 7},
      {{"prog", "-HELP"}, 2, 1, 0, nullptr, 7},
      {{"prog", "--HeLp"}, 2, 1, 0, nullptr, 7},
      {{"prog", "---help"}, 2, 0, 0, nullptr, 7},
      {{"prog", "-help", "--", "-syslog"}, 3, 1, 0, nullptr, 7},
      {{"prog", "--", "out.mp4", "h264"}, 2, 0, 0, nullptr, 7},
      {{"prog", "word", "-help", "other", "-syslog"}, 5, 1, 1, nullptr, 7},
      {{"prog", "-help", "-nosuch", "-syslog"}, 3, 1, 0, nullptr, 7},
      {{"prog", "-syslog", "-nosuch"}, 3, 0, 1, nullptr, 7},
      {{"prog", "-out", "-syslog"}, 3, 0, 1, "-syslog", 7},
      {{"prog", "-out", "-", "-syslog"}, 3, 0, 0, "-", 7},
      {{"prog", "-out", "a", "--out", "b"}, 5, 0, 0, "b", 7},
      {{"prog", "-frames-count", "12abc"}, 3, 0, 0, nullptr, 12},
      {{"prog", "-frames-count", "3", "-frames-count", "4"}, 5, 0, 0, nullptr, 4},
      {{"prog", "-pair", "a", "b"}, 4, 0, 0, "a", 7},
  };
  for (const auto &c : cases) {
    std::string what;
    for (const auto &a : c.args)
      what += a + " ";
    test_table tt;
    arg_vector av(c.args);
    // The expected return value differs per case. The target checks show which options took
    // effect.
    EXPECT_EQ(opts_parse(tt.rows, av.argc(), av.argv()), c.expected) << what;
    EXPECT_EQ(tt.t.help, c.help) << what;
    EXPECT_EQ(tt.t.syslog, c.syslog) << what;
    if (c.out)
      EXPECT_STREQ(tt.t.out, c.out) << what;
    else
      EXPECT_EQ(tt.t.out, nullptr) << what;
    EXPECT_EQ(tt.t.count, c.count) << what;
  }
}

// At the end of the vector, "-out" stores argv's terminating null, replacing the default pointer.
TEST(Opts, StringStoreAtEndOfVectorIsNull) {
  test_table tt;
  char dflt[] = "default";
  tt.t.out = dflt;
  arg_vector av({"prog", "-out"});
  EXPECT_EQ(opts_parse(tt.rows, av.argc(), av.argv()), 2);
  EXPECT_EQ(tt.t.out, nullptr);
}

// A null element before argc ends parsing there. The value returned is that element's index, 2, so
// "-syslog" is never seen.
TEST(Opts, NullElementEndsParsing) {
  test_table tt;
  arg_vector av({"prog", "-help", "x", "-syslog"});
  av.ptrs[2] = nullptr;
  EXPECT_EQ(opts_parse(tt.rows, av.argc(), av.argv()), 2);
  EXPECT_EQ(tt.t.help, 1);
  EXPECT_EQ(tt.t.syslog, 0);
}

TEST(Opts, CallbackRunsAfterFlagStore) {
  test_table tt;
  arg_vector av({"prog", "-codec", "h264", "-syslog"});
  EXPECT_EQ(opts_parse(tt.rows, av.argc(), av.argv()), 4);
  EXPECT_EQ(tt.t.codec, 5);
  EXPECT_EQ(tt.t.callback_calls, 1);
  EXPECT_EQ(tt.t.callback_arg, "h264");
  // Elements from the option to the end, plus one, less its parameters.
  EXPECT_EQ(tt.t.callback_count, 4 - 1 + 1 - 1);
  EXPECT_EQ(tt.t.syslog, 1);
}

// The all-null row that ends every table below.
constexpr opt_rec END = {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr};

size_t scan_target;
int flag_target;

// For OPT_PARAMS_RANGE, the fifth and sixth fields are the least and greatest parameter counts
// allowed.
const opt_rec range_1_3[] = {
    {"range", 0, "h", OPT_PARAMS_RANGE, 1, 3, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    END};
const opt_rec range_2_2[] = {
    {"range", 0, "h", OPT_PARAMS_RANGE, 2, 2, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    END};
// For OPT_PARAMS_EXACT, the sixth field is the exact count required.
const opt_rec exact_2[] = {
    {"exact", 0, "h", OPT_PARAMS_EXACT, 0, 2, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    END};
// The rule 10 names no known requirement. It is reported when the option is used.
const opt_rec unknown_rule[] = {
    {"rule", 0, "h", 10, 0, 0, nullptr, &flag_target, 1, nullptr, nullptr, nullptr}, END};
// The minimum 3 exceeds the maximum 1. "-last" reports it because its search passes the "order"
// row, while "-first" matches before reaching that row and parses without error.
const opt_rec bad_order[] = {
    {"first", 0, "h", 0, 0, 0, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    {"order", 0, "h", 0, 3, 1, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    {"last", 0, "h", 0, 0, 0, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    END};
// A scan row needs one parameter. Under rule 0 the row is refused with "Single parameter required"
// once given a word, and under rule 1 with no word the count 0 is reported.
const opt_rec scan_rows[] = {
    {"scan0", 0, "h", 0, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &scan_target},
    {"frames-count", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &scan_target},
    END};

struct error_case {
  const opt_rec *table;
  std::vector<std::string> args;
  const char *expected_err;  // nullptr: no error
};

// Every parser error ends the process with status 1 and one line, without error text.
TEST(Opts, ErrorsExitWithStatusOne) {
  // The parameter count is the number of words after the option up to one that begins with a dash.
  // A lone "-" counts, and "--" ends the count, so "-Exact a - x" counts 3 and "-exact a -- b"
  // counts 1. Messages show the option exactly as typed.
  const error_case cases[] = {
      {range_1_3, {"prog", "-range"}, "prog: -range: Invalid number of parameters: 0, must be 1..3\n"},
      {range_1_3, {"prog", "-range", "a", "b", "c", "d"},
       "prog: -range: Invalid number of parameters: 4, must be 1..3\n"},
      {range_1_3, {"prog", "--RANGE", "a", "b", "c"}, nullptr},
      {range_2_2, {"prog", "--range", "a"},
       "prog: --range: Invalid number of parameters: 1, must be 2\n"},
      {exact_2, {"prog", "-Exact", "a", "-", "x"},
       "prog: -Exact: Invalid number of parameters: 3, must be 2\n"},
      {exact_2, {"prog", "-exact", "a", "--", "b"},
       "prog: -exact: Invalid number of parameters: 1, must be 2\n"},
      {unknown_rule, {"prog", "-rule"}, "prog: -rule: Unknown params requirement: 10\n"},
      {bad_order, {"prog", "-last"}, "prog: -order: Invalid order of parameters limit: 3 > 1\n"},
      {bad_order, {"prog", "-first"}, nullptr},
      {scan_rows, {"prog", "-scan0", "5"}, "prog: -scan0: Single parameter required\n"},
      {scan_rows, {"prog", "-FRAMES-count"},
       "prog: -FRAMES-count: Invalid number of parameters: 0, must be 1\n"},
      {scan_rows, {"prog", "-frames-count", "5"}, nullptr},
  };
  for (const auto &c : cases) {
    std::string what;
    for (const auto &a : c.args)
      what += a + " ";
    child_result r = child_run([&] {
      log_open("prog", LOG_DEST_STDERR);
      // The child starts from a copy of the parent's globals, so the flag is reset there before
      // each parse.
      flag_target = 0;
      arg_vector av(c.args);
      // Status 0 results only if opts_parse returned instead of ending the process.
      opts_parse(c.table, av.argc(), av.argv());
      return 0;
    });
    ASSERT_TRUE(r.exited) << what;
    if (c.expected_err) {
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.err, c.expected_err) << what;
    } else {
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

// One target per scanned type. Each row below names it with a matching format.
size_t count_target;
unsigned hex_target;
int int_target;
float float_target;
double double_target;
signed char byte_target;
unsigned short ushort_target;
long double ldsec_target;
int width_target;

// The "flag" row sits after the scanned rows in the table. It lets a test see whether parsing went
// past a refused parameter.
const opt_rec typed_rows[] = {
    {"count", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%zu", &count_target},
    {"hex", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%x", &hex_target},
    {"num", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%d", &int_target},
    {"sec", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%f", &float_target},
    {"dsec", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%lf", &double_target},
    {"byte", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%hhd", &byte_target},
    {"ushort", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%hu", &ushort_target},
    {"ldsec", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%Lf", &ldsec_target},
    {"w3", 0, "h", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%3d", &width_target},
    {"flag", 0, "h", 0, 0, 0, nullptr, &flag_target, 1, nullptr, nullptr, nullptr},
    END};

// A parameter that gives no value, a value out of the target's range, a minus
// sign for an unsigned target and a float that is not finite end the program;
// the format tells the target's type.
TEST(Opts, ScanRefusesWhatItCannotRead) {
  // Each pair is an option and a word its format must refuse. Among them are empty, blank and
  // non-numeric words, a minus sign for an unsigned target, non-finite floats, and values just
  // outside each type's range.
  const std::vector<std::vector<std::string>> bad = {
      {"-count", ""},      {"-count", " "},     {"-count", "abc"},   {"--COUNT", "-3"},
      {"-count", " -3"},   {"-count", "-0"},    {"-count", "-flag"}, {"-hex", "-1"},
      {"-hex", "zz"},      {"-num", "x1"},      {"-sec", "nan"},     {"-sec", "inf"},
      {"-sec", "-Infinity"}, {"-sec", "1e39"},  {"-sec", "."},       {"-dsec", "1e309"},
      {"-dsec", "NAN(1)"},
      // One past the limits of the target's type, overflowing or underflowing.
      {"-count", "18446744073709551616"}, {"-count", "99999999999999999999"},
      {"-count", " 18446744073709551616x"}, {"-hex", "100000000"},
      {"-num", "2147483648"},  {"-num", "-2147483649"}, {"-byte", "128"},
      {"-byte", "-129"},       {"-ushort", "65536"},    {"-ushort", "-1"},
      {"-sec", "3.5e38"},      {"-sec", "1e-50"},       {"-dsec", "-1e309"},
      {"-dsec", "1e-400"},     {"-ldsec", "1e5000"},    {"-ldsec", "nan"},
      {"-w3", "x12"},
  };
  for (const auto &words : bad) {
    SCOPED_TRACE(::testing::PrintToString(words));
    child_result r = child_run([&] {
      log_open("prog", LOG_DEST_STDERR);
      // A "-flag" follows the bad word. If the parser carried on past the error, flag_target would
      // become 1 and the child would return 2, so status 1 shows it stopped at the bad parameter.
      arg_vector av({"prog", words[0], words[1], "-flag"});
      opts_parse(typed_rows, av.argc(), av.argv());
      return flag_target == 1 ? 2 : 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The refused word is quoted exactly as given, blanks included, after the option as typed.
    EXPECT_EQ(r.err, "prog: " + words[0] + ": Invalid parameter: " + words[1] + "\n");
  }
}

// Each word yields the value at its start, and trailing text is ignored. Hex-float input and a
// leading plus are read as scanf would read them.
TEST(Opts, ScanKeepsTheValueAtTheStartOfTheWord) {
  const struct {
    const char *option, *word;
    double value;
  } good[] = {
      {"-count", "12abc", 12},   {"-count", "+5", 5},     {"-count", " 7", 7},
      {"-hex", "ff", 255},       {"-num", "-5", -5},      {"-sec", "-1.5s", -1.5},
      {"-sec", "0x1p3", 8},      {"-sec", "3e38", 3e38f}, {"-dsec", "1e300", 1e300},
  };
  for (const auto &c : good) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    // Only the named option's target can change, so the sum of all targets equals its value.
    count_target = 0;
    hex_target = 0;
    int_target = 0;
    float_target = 0;
    double_target = 0;
    arg_vector av({"prog", c.option, c.word});
    // A word that begins with a dash ends parsing in its own turn.
    EXPECT_EQ(opts_parse(typed_rows, av.argc(), av.argv()), 3);
    // Only the target of the option given moves from 0.
    double got = static_cast<double>(count_target) + hex_target + int_target + float_target +
                 double_target;
    EXPECT_EQ(got, c.value);
  }
}

// The limits of each target's type are taken exactly, and a width bounds the
// characters read after the blanks.
TEST(Opts, ScanTakesTheLimitsOfTheTarget) {
  // Each type's extreme values are accepted exactly. With "%3d", the width counts a sign: "
  // -12345" yields -12 and "12345" yields 123.
  const struct {
    const char *option, *word;
    long double value;
  } good[] = {
      {"-count", "18446744073709551615", 18446744073709551615.0L},
      {"-hex", "FFFFFFFF", 4294967295.0L},
      {"-num", "-2147483648", -2147483648.0L},
      {"-num", "2147483647", 2147483647.0L},
      {"-byte", "-128", -128},
      {"-byte", "127abc", 127},
      {"-ushort", "65535", 65535},
      {"-sec", "3.4028234e38", FLT_MAX},
      {"-ldsec", "1e4000", 1e4000L},
      {"-w3", "12345", 123},
      {"-w3", " -12345", -12},
  };
  for (const auto &c : good) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    // Every target is zeroed so the sum below reflects only the option under test.
    count_target = hex_target = ushort_target = 0;
    int_target = width_target = byte_target = 0;
    float_target = 0;
    double_target = ldsec_target = 0;
    arg_vector av({"prog", c.option, c.word});
    EXPECT_EQ(opts_parse(typed_rows, av.argc(), av.argv()), 3);
    long double got = static_cast<long double>(count_target) + hex_target + int_target +
                      float_target + double_target + byte_target + ushort_target +
                      ldsec_target + width_target;
    EXPECT_EQ(got, c.value);
  }
}

// opts_count_error prints the option, the count given and the count required, then ends the
// process with status 1.
TEST(Opts, CountErrorReportsAndExits) {
  child_result r = child_run([] {
    log_open("prog", LOG_DEST_STDERR);
    opts_count_error("-x", 3, 1);
    return 0;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: -x: Invalid number of parameters: 3, must be 1\n");
}

// Names are padded after a tab to the width of the longest "-audio_sample_rate" (18 characters),
// then one space and the help text. "-help" gets 13 spaces and "-v" gets 16.
TEST(Opts, HelpTextsStartInOneColumn) {
  const opt_rec table[] = {
      {"help", 0, "This help", 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"audio_sample_rate", 0, "Sample rate", 1, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
       nullptr},
      {"v", 0, "Verbosity", 1, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      END};
  char *buf = nullptr;
  size_t len = 0;
  // open_memstream gathers the output in memory. buf and len are valid once the stream is closed,
  // and the caller frees buf.
  FILE *f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  opts_print(table, f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(text, "\t-help" + std::string(13, ' ') + " This help\n" +
                      "\t-audio_sample_rate Sample rate\n" + "\t-v" + std::string(16, ' ') +
                      " Verbosity\n");
}

}  // namespace
