#include "fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "child_run.h"

// Counts the yields that write_all makes while a test watches.
std::atomic<bool> count_yields;
std::atomic<int> yields;
extern "C" int sched_yield(void) {
  if (count_yields)
    ++yields;
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

struct fd_pair {
  int fds[2] = {-1, -1};
  fd_pair() { EXPECT_EQ(pipe(fds), 0); }
  ~fd_pair() { close_end(0), close_end(1); }
  void close_end(int k) {
    if (fds[k] >= 0)
      close(fds[k]);
    fds[k] = -1;
  }
  int rd() const { return fds[0]; }
  int wr() const { return fds[1]; }
};

struct sigpipe_ignored {
  struct sigaction old = {};
  sigpipe_ignored() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &old);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &old, nullptr); }
};

// Kills and reaps a child that the test did not reap itself.
struct child_guard {
  pid_t pid;
  explicit child_guard(pid_t p) : pid(p) {}
  int wait_status() {
    int st = -1;
    waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  ~child_guard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(WriteAll, SmallWritesInOnePiece) {
  for (int len : {0, 1, 100}) {
    fd_pair p;
    std::string data(static_cast<size_t>(len), 'q');
    yields = 0;
    count_yields = true;
    int rc = write_all(p.wr(), data.data(), len);
    count_yields = false;
    EXPECT_EQ(rc, 0) << len;
    EXPECT_EQ(yields, 0) << len;
    p.close_end(1);
    std::string got(200, '\0');
    ssize_t n = read(p.rd(), got.data(), got.size());
    EXPECT_EQ(n, len);
  }
}

TEST(WriteAll, ClosedPipeGivesEpipe) {
  sigpipe_ignored ign;
  fd_pair p;
  p.close_end(0);
  errno = 0;
  EXPECT_EQ(write_all(p.wr(), "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(WriteAll, NegativeLengthIsRefused) {
  fd_pair p;
  errno = 0;
  EXPECT_EQ(write_all(p.wr(), "abc", -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A non-blocking pipe far smaller than the data: write_all spins on EAGAIN,
// yields between pieces and delivers every byte in order.
TEST(WriteAll, SplitWriteOnNonBlockingPipe) {
  fd_pair p;
  fcntl(p.wr(), F_SETPIPE_SZ, 4096);
  fcntl(p.wr(), F_SETFL, fcntl(p.wr(), F_GETFL) | O_NONBLOCK);
  std::string data(256 * 1024, '\0');
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = static_cast<char>(k * 7 + k / 251);
  std::string got;
  std::thread reader([&] {
    char buf[1500];
    ssize_t n;
    while ((n = read(p.rd(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  yields = 0;
  count_yields = true;
  int rc = write_all(p.wr(), data.data(), static_cast<int>(data.size()));
  count_yields = false;
  p.close_end(1);
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(yields, 1);
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

struct pipe_ids {
  ino_t read_ino, write_ino;
  char byte;
};

ino_t inode_of(int fd) {
  struct stat st = {};
  fstat(fd, &st);
  return st.st_ino;
}

TEST(PipeFork, BothDirections) {
  int wr = -2, rd = -2;
  pid_t pid = pipe_fork(&wr, &rd);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report its ends, echo one byte changed, then wait for the
    // parent's end of file, which comes only if no stray write end is open.
    pipe_ids ids = {inode_of(rd), inode_of(wr), 0};
    if (read(rd, &ids.byte, 1) != 1)
      _exit(2);
    ids.byte++;
    if (write(wr, &ids, sizeof ids) != sizeof ids)
      _exit(3);
    char c;
    _exit(read(rd, &c, 1) == 0 ? 0 : 4);
  }
  child_guard guard(pid);
  ASSERT_GE(wr, 0);
  ASSERT_GE(rd, 0);
  ASSERT_NE(inode_of(wr), inode_of(rd));
  char b = 'A';
  ASSERT_EQ(write(wr, &b, 1), 1);
  pipe_ids ids = {};
  ASSERT_EQ(read(rd, &ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  EXPECT_EQ(ids.byte, 'B');
  EXPECT_EQ(ids.read_ino, inode_of(wr));
  EXPECT_EQ(ids.write_ino, inode_of(rd));
  close(wr);
  int st = guard.wait_status();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The child has gone and the parent holds no write end of its own pipe.
  char c;
  EXPECT_EQ(read(rd, &c, 1), 0);
  close(rd);
}

TEST(PipeFork, FailureLeavesOutputsUnset) {
  // Only two descriptors free: the first pipe succeeds, the second fails.
  child_result r = child_run([] {
    struct rlimit lim = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
      return 10;
    int a = -1, b = -1;
    while (int fd = dup(0)) {
      if (fd < 0)
        break;
      b = a;
      a = fd;
    }
    close(a);
    close(b);
    int wr = 5, rd = 5;
    errno = 0;
    int rc = pipe_fork(&wr, &rd);
    if (rc >= 0)
      return rc == 0 ? 0 : 11;
    if (wr != -1 || rd != -1)
      return 12;
    if (errno != EMFILE)
      return 13;
    int fds[2];
    return pipe(fds) == 0 ? 42 : 14;  // the first pipe was closed again
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 42);
}

}  // namespace
