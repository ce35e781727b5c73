// A growable byte buffer and a line reader built on it.
#pragma once

#include <cstddef>
#include <cstdio>

typedef struct kvmem {
  char *data;    // exactly count bytes, or NULL when empty
  size_t count;
} kvmem;

int kvmem_add_char(kvmem *m, int c);
void kvmem_free(kvmem *m);
char *kvmem_take_ownership(kvmem *m);

// 0: *line is a NUL-terminated heap line (newline kept) that the caller frees;
// 1: end of file, nothing read; negative errno on a read error or no memory.
// *line is NULL on every result but 0.
int read_line(FILE *stream, char **line);
