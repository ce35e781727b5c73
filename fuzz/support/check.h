// Invariant checks of the fuzz targets: a broken one aborts with its text,
// which libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char *what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

#define CHECK(cond)     \
  do {                  \
    if (!(cond))        \
      fuzz_fail(#cond); \
  } while (0)
