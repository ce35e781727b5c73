// Parent side of the frame hand-over over real pipes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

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
  ASSERT_EQ(write(p.fd[1], "11", 2), 2);
  EXPECT_EQ(wait_frame_request(p.fd[0]), 0);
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

TEST(StreamerHandover, WaitOnBadDescriptorKeepsErrno) {
  errno = 0;
  EXPECT_EQ(wait_frame_request(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
