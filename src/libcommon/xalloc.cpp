// Allocation wrappers that call a no-memory handler until the request succeeds.
#include "xalloc.h"

#include <unistd.h>

#include <cstdlib>

namespace {

xalloc_handler_fn xalloc_handler = xalloc_no_memory;

}  // namespace

void xalloc_no_memory(void) {
  // Written straight to descriptor 2, terminating NUL included: logging
  // itself allocates.
  static const char msg[] = "\nx{m,re}alloc(): No memory\n";
  ssize_t r = write(2, msg, sizeof msg);
  (void)r;
  exit(1);
}

xalloc_handler_fn xalloc_set_handler(xalloc_handler_fn handler) {
  xalloc_handler_fn old = xalloc_handler;
  xalloc_handler = handler ? handler : xalloc_no_memory;
  return old;
}

void *xmalloc(size_t size) {
  if (size == 0)
    return nullptr;
  for (;;) {
    void *p = malloc(size);
    if (p)
      return p;
    xalloc_handler();
  }
}

void *xrealloc(void *block, size_t size) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  for (;;) {
    void *p = realloc(block, size);
    if (p)
      return p;
    xalloc_handler();
  }
}
