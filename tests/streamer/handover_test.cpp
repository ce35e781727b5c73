// Parent side of the frame hand-over over real pipes.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "frames_loop.h"
#include "streamer.h"

namespace {

struct pipe_pair {
  int fd[2] = {-1, -1};
  pipe_pair() { EXPECT_EQ(pipe(fd), 0); }
  ~pipe_pair() {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  void close_end(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

TEST(StreamerHandover, NotifyWritesOneByte) {
  pipe_pair p;
  AV_DATA av{};
  ASSERT_EQ(notify_frame(p.fd[1], &av, nullptr), 0);
  ASSERT_EQ(notify_frame(p.fd[1], nullptr, nullptr), 0);
  p.close_end(1);
  char buf[8];
  ASSERT_EQ(read(p.fd[0], buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(buf[1], '1');
}

TEST(StreamerHandover, NotifyToGoneReaderFailsWithEpipe) {
  signal(SIGPIPE, SIG_IGN);
  pipe_pair p;
  p.close_end(0);
  errno = 0;
  EXPECT_LT(notify_frame(p.fd[1], nullptr, nullptr), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST(StreamerHandover, WaitReadsOneRequestPerCall) {
  pipe_pair p;
  ASSERT_EQ(write(p.fd[1], "121", 3), 3);
  EXPECT_EQ(wait_frame_request(p.fd[0]), 0);
  EXPECT_EQ(wait_frame_request(p.fd[0]), FRAMES_REQUEST_FRESH);
  EXPECT_EQ(wait_frame_request(p.fd[0]), 0);
  // Nothing left: the next wait sees end of file once the writer goes.
  p.close_end(1);
  errno = 0;
  EXPECT_EQ(wait_frame_request(p.fd[0]), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(StreamerHandover, WaitBlocksUntilRequestEvenWhenNonBlocking) {
  pipe_pair p;
  ASSERT_EQ(fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    usleep(50000);
    EXPECT_EQ(write(p.fd[1], "1", 1), 1);
  });
  EXPECT_EQ(wait_frame_request(p.fd[0]), 0);
  writer.join();
}

// A stop ends the wait for a request, whether it came before the wait or
// during it; the stop handler is installed as the streamer installs it, with
// SA_RESTART, under which a plain read would go on waiting.
TEST(StreamerHandover, StopSignalEndsTheWait) {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  struct sigaction old_sa;
  ASSERT_EQ(sigaction(SIGTERM, &sa, &old_sa), 0);
  for (bool before : {true, false}) {
    pipe_pair p;
    stop_signal = 0;
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      if (!before)
        usleep(100000);
      pthread_kill(waiter, SIGTERM);
      // A wait that the stop did not end fails the test instead of hanging it.
      for (int i = 0; i < 200 && !done; i++)
        usleep(10000);
      if (!done) {
        EXPECT_EQ(write(p.fd[1], "1", 1), 1);
      }
    });
    if (before)
      while (stop_signal == 0)
        usleep(1000);
    errno = 0;
    EXPECT_EQ(wait_frame_request(p.fd[0]), -1) << (before ? "before" : "during");
    EXPECT_EQ(errno, EINTR);
    done = true;
    stopper.join();
    // The mask is as it was: the stop signals are not left blocked.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
  }
  stop_signal = 0;
  sigaction(SIGTERM, &old_sa, nullptr);
}

TEST(StreamerHandover, WaitOnBadDescriptorKeepsErrno) {
  errno = 0;
  EXPECT_EQ(wait_frame_request(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
