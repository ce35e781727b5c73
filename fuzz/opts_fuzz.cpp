// opts_parse on argument vectors: byte 0 picks the table, the rest is split on
// NUL bytes into the elements after the program name. Fatal errors arrive as
// fuzz_exit (see support/exit_hook.h). The result, the message of a fatal
// error and every target's final value are compared with opts_model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exit_hook.h"
#include "opts_model.h"
#include "opts_tables.h"

namespace {

[[noreturn]] void fail(const char *table, const std::string &what) {
  fprintf(stderr, "opts fuzz (%s table): %s\n", table, what.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const fuzz_table &t = fuzz_tables[data[0] % 3];
  // Each element in a heap block of its own, so that reading past one is caught.
  std::vector<char *> argv{strdup("prog")};
  const char *p = reinterpret_cast<const char *>(data + 1);
  const char *end = reinterpret_cast<const char *>(data + size);
  for (;;) {
    const char *nul = static_cast<const char *>(memchr(p, 0, static_cast<size_t>(end - p)));
    argv.push_back(strndup(p, static_cast<size_t>((nul ? nul : end) - p)));
    if (!nul)
      break;
    p = nul + 1;
  }
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  const std::vector<char *> given = argv;

  t.reset();
  opts_expect want = opts_model(t.rows, argc, argv.data());
  bool failed = false;
  std::string message;
  int index = 0;
  try {
    index = opts_parse(t.rows, argc, argv.data());
  } catch (const fuzz_exit &e) {
    failed = true;
    message = e.message;
    if (e.status != 1)
      fail(t.name, "fatal status " + std::to_string(e.status));
  }
  if (argv != given)
    fail(t.name, "the argument vector was changed");
  if (failed != want.error)
    fail(t.name, failed ? "unexpected error: " + message : "missing error: " + want.message);
  if (failed && message != want.message)
    fail(t.name, "message \"" + message + "\", expected \"" + want.message + "\"");
  if (!failed) {
    if (index != want.index)
      fail(t.name, "index " + std::to_string(index) + ", expected " + std::to_string(want.index));
    if (index < 1 || index > argc)
      fail(t.name, "index out of range");
    for (const auto &[target, bytes] : want.targets)
      if (memcmp(target, bytes.data(), bytes.size()) != 0)
        fail(t.name, "a target holds another value than expected");
  }
  for (char *a : given)
    free(a);
  return 0;
}
