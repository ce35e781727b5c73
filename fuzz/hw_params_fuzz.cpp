// The hw_params reader: read_line over the input, and the recorder's
// opal_read_hw_params on the same bytes as a file.
//
// read_line must return every byte but NUL, split after each newline, as
// owned NUL-terminated lines, then 1 for ever. The recorder's scans are
// repeated here to learn whether the file is one it accepts; when it is, the
// real function must accept it too and find the same rate and period size.
// (Files it rejects end the program there, with the file still open, so the
// real function runs only on accepted ones.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exit_hook.h"
#include "kvmem.h"
#include "streams.h"
#include "support/check.h"

namespace {

struct scan_result {
  bool accepted = true;
  int rate = -1;
  int period_size = -1;
};

scan_result read_lines(const uint8_t *data, size_t size) {
  scan_result r;
  // fmemopen wants a buffer of at least one byte.
  std::string copy(reinterpret_cast<const char *>(data), size);
  copy.push_back('\0');
  FILE *f = fmemopen(copy.data(), size ? size : 1, "r");
  CHECK(f);
  std::string joined;
  for (;;) {
    char *line = reinterpret_cast<char *>(1);
    int rc = read_line(f, &line);
    CHECK(rc == 0 || rc == 1);
    if (rc == 1) {
      CHECK(line == nullptr);
      break;
    }
    CHECK(line != nullptr);
    size_t n = strlen(line);
    CHECK(n > 0);
    const char *nl = static_cast<const char *>(memchr(line, '\n', n));
    CHECK(!nl || nl == line + n - 1);
    joined.append(line, n);
    if (sscanf(line, "rate: %d", &r.rate) < 0)
      r.accepted = false;
    if (sscanf(line, "period_size: %d", &r.period_size) < 0)
      r.accepted = false;
    free(line);
    if (!nl) {
      // A line without a newline is the last one.
      char *more = nullptr;
      CHECK(read_line(f, &more) == 1 && more == nullptr);
      break;
    }
  }
  fclose(f);
  std::string want;
  for (size_t i = 0; i < size; ++i)
    if (data[i])
      want.push_back(static_cast<char>(data[i]));
  CHECK(joined == want);
  if (r.rate <= 0 || r.period_size <= 0)
    r.accepted = false;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  scan_result want = read_lines(data, size);
  if (!want.accepted)
    return 0;

  static int fd = memfd_create("hw_params", MFD_CLOEXEC);
  CHECK(fd >= 0);
  CHECK(ftruncate(fd, 0) == 0);
  CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int rate = 0, period_size = 0;
  try {
    opal_read_hw_params(path, &rate, &period_size);
  } catch (const fuzz_exit &e) {
    fprintf(stderr, "%s\n", e.message.c_str());
    fuzz_fail("the recorder rejected a file with a rate and a period size");
  }
  CHECK(rate == want.rate);
  CHECK(period_size == want.period_size);
  return 0;
}
