// Capture parameters from ALSA hw_params files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "streams.h"
#include "test_files.h"

namespace {

using namespace std::string_literals;

// Death-test body: a failure ends the process with 1 before the exit(0).
void read_and_exit(const std::string &path) {
  // Rate and period stay unset because only the exit code is checked: a bad file has to end the
  // process with 1 inside opal_read_hw_params, so it never reaches the exit(0).
  int rate, period;
  opal_read_hw_params(path.c_str(), &rate, &period);
  exit(0);
}

// Each test gets its own temp_dir, and every call to write() uses the same path, dir/hw_params,
// inside it.
struct hw_params_fixture : ::testing::Test {
  temp_dir dir;
  std::string write(const std::string &content) {
    std::string path = dir.path() + "/hw_params";
    write_file(path, content);
    return path;
  }
};

struct good_case {
  const char *name;
  std::string content;
  int rate;
  int period;
};

TEST_F(hw_params_fixture, ReadsRateAndPeriod) {
  // A later rate line replaces an earlier one, a last line without a newline still counts, and NUL
  // bytes are dropped before the keys are matched. A word after the colon such as "fast" is passed
  // over, and the next rate line is used.
  const good_case cases[] = {
      {"alsa layout",
       "access: RW_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: 1\n"
       "rate: 8000 (8000/1)\nperiod_size: 256\nbuffer_size: 2048\n"s,
       8000, 256},
      {"later line wins", "rate: 8000\nperiod_size: 256\nrate: 16000\n"s, 16000, 256},
      {"no final newline", "period_size: 160\nrate: 8000"s, 8000, 160},
      {"nul bytes", "ra\0te: 8000\n\0period_size: 128\n"s, 8000, 128},
      {"word after the colon ignored", "rate: fast\nrate: 8000\nperiod_size: 256\n"s, 8000, 256},
  };
  for (const good_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both start at zero, so if the reader set nothing the comparison fails instead of passing on
    // leftover values.
    int rate = 0, period = 0;
    opal_read_hw_params(write(c.content).c_str(), &rate, &period);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(period, c.period);
  }
}

struct bad_case {
  const char *name;
  std::string content;
  const char *message;
};

TEST_F(hw_params_fixture, FatalOnMissingOrBrokenLines) {
  // A rate or period of zero or below is reported as not found. A key with nothing after the
  // colon, or only blanks, fails the scan instead and names the key in its message.
  const bad_case cases[] = {
      {"closed device", "closed\n"s, "Can't determine audio sample rate"},
      {"empty file", ""s, "Can't determine audio sample rate"},
      {"no period line", "rate: 8000\n"s, "Can't determine audio period size"},
      {"zero rate", "rate: 0\nperiod_size: 256\n"s, "Can't determine audio sample rate"},
      {"negative period", "rate: 8000\nperiod_size: -1\n"s, "Can't determine audio period size"},
      {"rate without number", "rate:\nperiod_size: 256\n"s, "Can't scanf line 'rate: ' from "},
      {"rate and blanks", "rate:   \nperiod_size: 256\n"s, "Can't scanf line 'rate: ' from "},
      {"period without number", "rate: 8000\nperiod_size:"s,
       "Can't scanf line 'period_size: ' from "},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written before EXPECT_EXIT runs the body in the death-test child, so the child
    // reads this case's content.
    std::string path = write(c.content);
    EXPECT_EXIT(read_and_exit(path), ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(hw_params_fixture, MissingFileIsFatal) {
  // Nothing is written here, so the open fails and the message ends with the system's text for a
  // missing file.
  std::string path = dir.path() + "/absent";
  EXPECT_EXIT(read_and_exit(path), ::testing::ExitedWithCode(1),
              "Can't open .*/absent: No such file or directory");
}

}  // namespace
