// Makes an allocation that cannot succeed, so that the test can watch what
// the process writes and how it ends. Run with allocator_may_return_null=1
// under AddressSanitizer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xalloc.h"

namespace {

constexpr size_t impossible = SIZE_MAX / 2;
int handler_calls;

// Returns twice, so the wrapper must retry, then gives up.
void counting_handler(void) {
  if (++handler_calls == 3) {
    printf("handler called %d times\n", handler_calls);
    fflush(stdout);
    _exit(7);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  const char *mode = argv[1];
  if (strcmp(mode, "malloc") == 0) {
    xmalloc(impossible);
  } else if (strcmp(mode, "realloc") == 0) {
    void *p = xmalloc(16);
    xrealloc(p, impossible);
  } else if (strcmp(mode, "retry") == 0) {
    xalloc_set_handler(counting_handler);
    xmalloc(impossible);
  } else {
    return 2;
  }
  return 0;  // not reached
}
