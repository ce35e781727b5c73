#include "xalloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_run.h"
#include "test_files.h"

#ifndef XALLOC_CHILD
#error "XALLOC_CHILD must name the helper program"
#endif

namespace {

void dummy_handler(void) {}

TEST(Xalloc, ZeroSizes) {
  EXPECT_EQ(xmalloc(0), nullptr);
  void *p = xmalloc(32);
  ASSERT_NE(p, nullptr);
  memset(p, 0xab, 32);
  p = xrealloc(p, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(p)[31], 0xab);
  // Frees the block; the leak checker of the sanitizer build sees a leak otherwise.
  EXPECT_EQ(xrealloc(p, 0), nullptr);
  EXPECT_EQ(xrealloc(nullptr, 0), nullptr);
}

TEST(Xalloc, SetHandlerReturnsPrevious) {
  EXPECT_EQ(xalloc_set_handler(dummy_handler), xalloc_no_memory);
  EXPECT_EQ(xalloc_set_handler(nullptr), dummy_handler);
  EXPECT_EQ(xalloc_set_handler(nullptr), xalloc_no_memory);
}

// The helper is exec'd so that the sanitizer build can let the impossible
// allocation fail instead of aborting. The sanitizer warns about each such
// allocation; its log goes to a private directory, where anything but that
// warning fails the test.
child_result run_helper(const char *mode) {
  temp_dir dir;
  EXPECT_FALSE(dir.path().empty());
  const std::string log_path = dir.file("asan");
  child_result r = child_run([mode, &log_path] {
    std::string opts = "allocator_may_return_null=1:log_path=" + log_path;
    if (const char *old = getenv("ASAN_OPTIONS"))
      opts = std::string(old) + ":" + opts;
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
    execl(XALLOC_CHILD, XALLOC_CHILD, mode, static_cast<char *>(nullptr));
    return 127;
  });
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      EXPECT_NE(line.find("WARNING: AddressSanitizer failed to allocate"), std::string::npos)
          << mode << ": " << line;
  }
  return r;
}

TEST(Xalloc, FailureWritesMessageAndExits) {
  for (const char *mode : {"malloc", "realloc"}) {
    child_result r = run_helper(mode);
    ASSERT_TRUE(r.exited) << mode;
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, std::string("\nx{m,re}alloc(): No memory\n", 28)) << mode;
    EXPECT_EQ(r.err.size(), 28u) << mode;
  }
}

TEST(Xalloc, HandlerIsCalledAfterEveryFailure) {
  child_result r = run_helper("retry");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "handler called 3 times\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
