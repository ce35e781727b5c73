// Allocation that never hands NULL to the caller for a non-zero size.
#pragma once

#include <cstddef>

typedef void (*xalloc_handler_fn)(void);

void *xmalloc(size_t size);
void *xrealloc(void *block, size_t size);
xalloc_handler_fn xalloc_set_handler(xalloc_handler_fn handler);
[[noreturn]] void xalloc_no_memory(void);
