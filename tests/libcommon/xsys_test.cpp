/*
 * Checks the x-prefixed system-call wrappers: a successful open gives a descriptor, a failing open
 * or sigaction ends the process with status 1 and one stderr line naming the call, its target and
 * the errno text, and a successful sigaction really takes effect. Each case that ends the process
 * or changes a signal runs in a child.
 */
#include "xsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_run.h"
#include "log.h"

namespace {

TEST(Xsys, OpenSucceeds) {
  int fd = xopen("/dev/null", O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST(Xsys, FailuresEndTheProcess) {
  struct fail_case {
    const char *what;
    void (*call)();
    const char *expected_err;
  };
  const fail_case cases[] = {
      {"open", [] { xopen("/no/such/dir/50%s.mp4", O_RDONLY, 0); },
       "prog: open failed for /no/such/dir/50%s.mp4: No such file or directory\n"},
      {"sigaction",
       [] {
         struct sigaction sa = {};
         sa.sa_handler = SIG_IGN;
         // SIGKILL's action cannot be changed, so sigaction fails with EINVAL, and the message
         // names the signal by its description.
         xsigaction(SIGKILL, &sa);
       },
       "prog: sigaction failed for Killed: Invalid argument\n"},
  };
  for (const auto &c : cases) {
    child_result r = child_run([&] {
      // Sets the "prog: " prefix the expected messages begin with.
      log_open("prog", LOG_DEST_STDERR);
      c.call();
      return 0;
    });
    ASSERT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.expected_err) << c.what;
  }
}

TEST(Xsys, SigactionInstalls) {
  child_result r = child_run([] {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    xsigaction(SIGPIPE, &sa);
    int fds[2];
    if (pipe(fds) < 0)
      return 2;
    close(fds[0]);
    // Killed by SIGPIPE unless it is ignored.
    return write(fds[1], "x", 1) < 0 ? 0 : 3;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
