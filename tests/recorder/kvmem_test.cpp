// The line reader on byte-exact inputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvmem.h"

namespace {

struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Every line that read_line returns, and the result that ended the reading.
struct read_result {
  std::vector<std::string> lines;
  int end_rc;
};

// Reads from an in-memory FILE until read_line returns nonzero, keeps each line, and records that
// nonzero code as end_rc.
read_result read_all(const std::string &bytes) {
  read_result r{{}, 0};
  std::string copy = bytes;  // fmemopen wants a writable buffer
  file_ptr f(fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r"));
  // fmemopen may refuse a zero-size buffer, so an empty input falls back to /dev/null, which gives
  // an immediate end of file.
  if (!f && copy.empty())
    f.reset(fopen("/dev/null", "r"));
  EXPECT_TRUE(f);
  for (;;) {
    // The line pointer starts as a non-null sentinel, so the checks can tell that read_line set it
    // to nullptr on the end and error results.
    char *line = reinterpret_cast<char *>(1);
    int rc = read_line(f.get(), &line);
    if (rc != 0) {
      EXPECT_EQ(line, nullptr);
      r.end_rc = rc;
      return r;
    }
    EXPECT_NE(line, nullptr);
    r.lines.emplace_back(line);
    // Each line read_line returns is a malloc'd buffer that the caller owns.
    free(line);
  }
}

struct line_case {
  const char *name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(ReadLine, SplitsLinesKeepsNewlinesDropsNul) {
  using namespace std::string_literals;
  const line_case cases[] = {
      {"empty file", ""s, {}},
      {"one line", "rate: 8000\n"s, {"rate: 8000\n"}},
      {"no final newline", "a\nlast"s, {"a\n", "last"}},
      {"newline alone", "\n"s, {"\n"}},
      {"nul bytes dropped", "a\0b\n"s, {"ab\n"}},
      {"nul bytes only", "\0\0\0"s, {}},
      {"nul after last newline", "x\n\0"s, {"x\n"}},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    read_result r = read_all(c.input);
    EXPECT_EQ(r.lines, c.lines);
    // End of input is always 1, even for an empty file or input made only of NUL bytes.
    EXPECT_EQ(r.end_rc, 1);
  }
}

TEST(ReadLine, ReadErrorIsNegatedErrno) {
  // Reading a directory fails with EISDIR after a successful open.
  file_ptr f(fopen("/", "r"));
  ASSERT_TRUE(f);
  char *line = reinterpret_cast<char *>(1);
  // A read error comes back as the negated errno, apart from the positive end-of-file result.
  EXPECT_EQ(read_line(f.get(), &line), -EISDIR);
  EXPECT_EQ(line, nullptr);
}

TEST(Kvmem, GrowsTakesAndFrees) {
  kvmem m = {nullptr, 0};
  // An empty kvmem gives nullptr on take_ownership, and kvmem_free on it leaves both fields zero.
  EXPECT_EQ(kvmem_take_ownership(&m), nullptr);
  kvmem_free(&m);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.count, 0u);

  for (char c : std::string("abc"))
    ASSERT_EQ(kvmem_add_char(&m, c), 0);
  EXPECT_EQ(m.count, 3u);
  // The caller now owns the buffer, and m is reset to empty so it can grow again.
  char *data = kvmem_take_ownership(&m);
  EXPECT_EQ(std::string(data, 3), "abc");
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.count, 0u);
  free(data);

  ASSERT_EQ(kvmem_add_char(&m, 'x'), 0);
  kvmem_free(&m);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.count, 0u);
}

}  // namespace
