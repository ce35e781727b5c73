// Growable byte buffer and line reader.
#include "kvmem.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

int kvmem_add_char(kvmem *m, int c) {
  assert(m != ((void *)0));
  // One byte more on every call: the only user reads a few short lines.
  char *grown = static_cast<char *>(realloc(m->data, m->count + 1));
  if (!grown)
    return -errno;
  m->data = grown;
  m->data[m->count++] = static_cast<char>(c);
  return 0;
}

void kvmem_free(kvmem *m) {
  assert(m != ((void *)0));
  free(m->data);
  m->data = nullptr;
  m->count = 0;
}

char *kvmem_take_ownership(kvmem *m) {
  assert(m != ((void *)0));
  char *data = m->data;
  m->data = nullptr;
  m->count = 0;
  return data;
}

int read_line(FILE *stream, char **line) {
  kvmem buf = {nullptr, 0};
  int rc;
  for (;;) {
    int c = fgetc(stream);
    if (c == EOF) {
      if (ferror(stream)) {
        // A stream error that left errno 0 must still read as a failure.
        rc = errno ? -errno : -EIO;
        goto fail;
      }
      if (buf.count == 0) {
        *line = nullptr;
        return 1;
      }
      break;
    }
    if (c == 0)
      continue;
    rc = kvmem_add_char(&buf, c);
    if (rc != 0)
      goto fail;
    if (c == '\n')
      break;
  }
  rc = kvmem_add_char(&buf, 0);
  if (rc != 0)
    goto fail;
  *line = kvmem_take_ownership(&buf);
  return 0;
fail:
  kvmem_free(&buf);
  *line = nullptr;
  return rc;
}
