// opts_parse with the binary's table (opts_tables.h) on argument vectors: the
// input split on NUL bytes gives the elements after the program name (none for
// an empty input). Fatal
// errors arrive as fuzz_exit (see support/exit_hook.h). The result, the message
// of a fatal error and every target's final value are compared with opts_model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "exit_hook.h"
#include "opts_model.h"
#include "opts_tables.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "opts fuzz (%s table): %s\n", fuzz_opts_under_test.name, what.c_str());
  abort();
}

// Each target's bytes before any parse: every input starts from the program's
// own defaults.
std::vector<std::pair<void *, std::vector<unsigned char>>> defaults;

void keep_default(void *target, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(target);
  defaults.emplace_back(target, std::vector<unsigned char>(bytes, bytes + size));
}

void restore_defaults() {
  for (const auto &[target, bytes] : defaults)
    memcpy(target, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (const opt_rec *row = fuzz_opts_under_test.rows; row->name; ++row) {
    // A callback that the model does not know would only fail once an input reaches it.
    if (row->callback && !opts_callback_model(fuzz_opts_under_test, row))
      fail(std::string("no model for the callback of -") + row->name);
    if (row->flag_ptr)
      keep_default(row->flag_ptr, sizeof *row->flag_ptr);
    if (row->str_ptr)
      keep_default(row->str_ptr, sizeof *row->str_ptr);
    if (row->scan_fmt && row->scan_ptr)
      keep_default(row->scan_ptr, opts_scan_size(row->scan_fmt));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_opts_table &t = fuzz_opts_under_test;
  // Each element in a heap block of its own, so that reading past one is caught.
  std::vector<char *> argv{strdup("prog")};
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = reinterpret_cast<const char *>(data + size);
  while (size > 0) {
    const char *nul = static_cast<const char *>(memchr(p, 0, static_cast<size_t>(end - p)));
    argv.push_back(strndup(p, static_cast<size_t>((nul ? nul : end) - p)));
    if (!nul)
      break;
    p = nul + 1;
  }
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  const std::vector<char *> given = argv;

  restore_defaults();
  opts_expect want = opts_model(t, argc, argv.data());
  bool failed = false;
  std::string message;
  int index = 0;
  try {
    index = opts_parse(t.rows, argc, argv.data());
  } catch (const fuzz_exit &e) {
    failed = true;
    message = e.message;
    if (e.status != 1)
      fail("fatal status " + std::to_string(e.status));
  }
  if (argv != given)
    fail("the argument vector was changed");
  if (failed != want.error)
    fail(failed ? "unexpected error: " + message : "missing error: " + want.message);
  if (failed && message != want.message)
    fail("message \"" + message + "\", expected \"" + want.message + "\"");
  if (!failed) {
    if (index != want.index)
      fail("index " + std::to_string(index) + ", expected " + std::to_string(want.index));
    if (index < 1 || index > argc)
      fail("index out of range");
    for (const auto &[target, bytes] : want.targets)
      if (memcmp(target, bytes.data(), bytes.size()) != 0)
        fail("a target holds another value than expected");
  }
  for (char *a : given)
    free(a);
  return 0;
}
