/*
 * Each scenario runs in a forked child through child_run, which first calls log_open("prog",
 * LOG_DEST_STDERR) and then compares the child's standard error with the exact expected text.
 * Pieces given to log_append are held per thread until one of these writes them as one prefixed
 * line: a newline, log_print, log_flush, a reopen or log_close. The cases also check how log_error
 * adds the error text, that a nonzero first argument ends the process, and how long lines are cut.
 * A fork per case keeps held text, identity and exits from leaking between cases.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "child_run.h"

namespace {

// A label that is printed when the case fails, the calls made after log_open, and the whole
// standard error text the calls must produce.
struct line_case {
  const char *what;
  std::function<void()> calls;
  const char *expected_err;
};

// Every case gets a fresh child, so text held or an identity set by one case never reaches the
// next.
TEST(Log, LineAssembly) {
  const line_case cases[] = {
      {"print with newline", [] { log_print(LOG_ERR, "hello %d\n", 1); }, "prog: hello 1\n"},
      {"print without newline", [] { log_print(LOG_ERR, "hello %d", 1); }, "prog: hello 1\n"},
      {"append without newline emits nothing", [] { log_append(LOG_ERR, "part"); }, ""},
      {"append pieces joined at newline",
       [] {
         // The three pieces form one line. Nothing is written until the piece with the newline
         // arrives, and the prefix appears once, not once per piece.
         log_append(LOG_ERR, "wait first serial ... ");
         log_append(LOG_ERR, "%u", 42u);
         log_append(LOG_ERR, "\n");
       },
       "prog: wait first serial ... 42\n"},
      {"partial line joined with print",
       [] {
         // log_print completes a line that log_append began, and adds the newline its own format
         // lacks.
         log_append(LOG_ERR, "a=%d, ", 1);
         log_print(LOG_ERR, "b=%d", 2);
       },
       "prog: a=1, b=2\n"},
      {"leading and trailing newline",
       [] { log_append(LOG_ERR, "\nStop signal %s received\n", "Interrupt"); },
       "prog: \nStop signal Interrupt received\n"},
      {"empty message emits nothing",
       [] {
         // An empty message and a flush with nothing held both write nothing, not even a bare
         // "prog: ".
         log_print(LOG_ERR, "%s", "");
         log_flush(LOG_ERR);
       },
       ""},
      {"flush ends a partial line",
       [] {
         log_append(LOG_ERR, "pending");
         log_flush(LOG_ERR);
         log_print(LOG_ERR, "next");
       },
       "prog: pending\nprog: next\n"},
      {"error without status returns",
       [] {
         // With a first argument of 0, log_error reports and returns. The following line proves
         // the process keeps running.
         log_error(0, 0, "bad %s", "thing");
         log_print(LOG_ERR, "still here");
       },
       "prog: bad thing\nprog: still here\n"},
      {"error text appended",
       [] { log_error(0, EPIPE, "wait frame request failed"); },
       "prog: wait frame request failed: Broken pipe\n"},
      {"format ending in newline puts error text on its own line",
       [] { log_error(0, ENOENT, "gone\n"); }, "prog: gone\nprog: : No such file or directory\n"},
      {"flags 0 mean standard error, NULL ident no prefix",
       [] {
         // Flags of 0 still send output to standard error, and a null identity drops the prefix.
         log_open(nullptr, 0);
         log_print(LOG_ERR, "plain");
       },
       "plain\n"},
      {"empty ident no prefix",
       [] {
         log_open("", LOG_DEST_STDERR);
         log_print(LOG_ERR, "plain");
       },
       "plain\n"},
      {"reopen emits held text under the old identity",
       [] {
         // The reopen first writes the held "held" under the old identity "prog". Only later lines
         // use "other".
         log_append(LOG_ERR, "held");
         log_open("other", LOG_DEST_STDERR);
         log_print(LOG_ERR, "new");
       },
       "prog: held\nother: new\n"},
      {"close emits held text, later lines have no prefix",
       [] {
         // log_close writes the held text. Output still reaches standard error afterwards, but
         // without a prefix.
         log_append(LOG_ERR, "held");
         log_close();
         log_print(LOG_ERR, "after");
       },
       "prog: held\nafter\n"},
      {"a percent in an argument stays",
       [] { log_print(LOG_ERR, "open failed for %s", "100%d%s.mp4"); },
       "prog: open failed for 100%d%s.mp4\n"},
  };
  for (const auto &c : cases) {
    // The lambda captures c by reference. The forked child reads it from its own copy of the
    // parent's memory.
    child_result r = child_run([&] {
      log_open("prog", LOG_DEST_STDERR);
      c.calls();
      return 0;
    });
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    // Exact comparison: a doubled prefix, a missing newline or output written twice all fail the
    // case.
    EXPECT_EQ(r.err, c.expected_err) << c.what;
  }
}

TEST(Log, FatalErrorExitsWithOneLine) {
  // A nonzero first argument makes log_error end the process, here with status 1. The lambda's
  // return 0 is never reached.
  child_result r = child_run([] {
    log_open("prog", LOG_DEST_STDERR);
    log_error(1, ENOENT, "open failed for %s", "/no/such");
    return 0;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: open failed for /no/such: No such file or directory\n");
}

TEST(Log, ThreadsKeepTheirOwnLines) {
  child_result r = child_run([] {
    log_open("prog", LOG_DEST_STDERR);
    log_append(LOG_ERR, "main-1 ");
    // The thread's line is complete before join and is written first. Main's held "main-1 " is
    // joined with its own later print, so held text is kept per thread.
    std::thread t([] {
      log_append(LOG_ERR, "thread-1 ");
      log_print(LOG_ERR, "thread-2");
    });
    t.join();
    log_print(LOG_ERR, "main-2");
    return 0;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, "prog: thread-1 thread-2\nprog: main-1 main-2\n");
}

// A line holds at most 4094 characters; the rest of a message is dropped.
TEST(Log, LongLineIsCut) {
  // max_line is the longest text a line keeps after the prefix. Every cut case expects it or less.
  const std::string max_line(LOG_BUFFER_SIZE - 2, 'x');
  struct cut_case {
    const char *what;
    std::function<void()> calls;
    std::string expected_err;
  };
  const cut_case cases[] = {
      {"long message to an empty buffer",
       [] { log_print(LOG_ERR, "%s", std::string(5000, 'x').c_str()); }, "prog: " + max_line + "\n"},
      {"full buffer takes no more and a dropped newline does not emit",
       [] {
         // The 5000 characters fill the buffer. "more\n" and "\n" are dropped whole, newline
         // included, so nothing is written before MARK and only log_flush emits the cut line.
         log_append(LOG_ERR, "%s", std::string(5000, 'x').c_str());
         log_append(LOG_ERR, "more\n");
         log_append(LOG_ERR, "\n");
         fputs("MARK\n", stderr);
         log_flush(LOG_ERR);
       },
       "MARK\nprog: " + max_line + "\n"},
      {"piece cut at the limit",
       [] {
         // LOG_BUFFER_SIZE - 6 characters are held, so only four more fit. "abcd" is kept, while
         // "ef" and the newline are dropped, and the line appears only at the flush after MARK.
         log_append(LOG_ERR, "%s", std::string(LOG_BUFFER_SIZE - 6, 'x').c_str());
         log_append(LOG_ERR, "abcdef\n");
         fputs("MARK\n", stderr);
         log_flush(LOG_ERR);
       },
       "MARK\nprog: " + std::string(LOG_BUFFER_SIZE - 6, 'x') + "abcd\n"},
      {"exactly 4094 characters with newline",
       [] { log_append(LOG_ERR, "%s\n", std::string(LOG_BUFFER_SIZE - 3, 'x').c_str()); },
       "prog: " + std::string(LOG_BUFFER_SIZE - 3, 'x') + "\n"},
  };
  for (const auto &c : cases) {
    child_result r = child_run([&] {
      log_open("prog", LOG_DEST_STDERR);
      c.calls();
      return 0;
    });
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.err, c.expected_err) << c.what;
  }
}

// syslog writes datagrams to /dev/log. The child gets a private mount
// namespace with a fresh /dev where it binds its own socket at /dev/log.
enum { SYSLOG_NO_NAMESPACE = 77 };

// The child unshares its mount namespace and makes the mounts private, so the tmpfs over /dev
// stays out of the parent's view. It then binds a datagram socket at /dev/log to receive what
// syslog sends.
TEST(Log, SyslogReceivesTextUnchanged) {
  child_result r = child_run([] {
    // A failure in any of the three steps returns SYSLOG_NO_NAMESPACE, which the parent turns into
    // a skip rather than a failure.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("none", "/dev", "tmpfs", 0, nullptr) < 0)
      return int(SYSLOG_NO_NAMESPACE);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
      return 2;
    // With the five-second receive timeout, recv fails instead of blocking forever if no datagram
    // arrives. The child then returns 3.
    struct timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    log_open("prog", LOG_DEST_SYSLOG | LOG_DEST_STDERR);
    // The argument contains %_, %s and %n. Both destinations must pass it through as plain text
    // rather than read it as a format.
    log_append(LOG_ERR, "open failed for %s", "/tmp/50%_%s%n.mp4");
    log_print(LOG_ERR, " end");
    log_close();
    char buf[8192];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0)
      return 3;
    // The datagram goes back to the parent over the child's standard output.
    fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return 0;
  });
  ASSERT_TRUE(r.exited);
  if (r.status == SYSLOG_NO_NAMESPACE)
    GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = "open failed for /tmp/50%_%s%n.mp4 end";
  EXPECT_EQ(r.err, "prog: " + text + "\n");
  // "<11>" is facility user, priority error; the identity precedes the text.
  EXPECT_EQ(r.out.substr(0, 4), "<11>") << r.out;
  // Only the leading priority and the trailing identity and text are compared. Whatever syslog
  // puts between them is not checked.
  const std::string tail = "prog: " + text;
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

}  // namespace
