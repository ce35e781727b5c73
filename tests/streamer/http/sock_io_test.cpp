// Descriptor helpers and the whole-write that gives up on a stalled peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "sock_io.h"

namespace {

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0)
      close(fd);
  }
};

// A connected TCP pair on the loopback.
struct tcp_pair {
  fd_guard client, server;
  tcp_pair(int rcvbuf = 0) {
    fd_guard listener;
    listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener.fd, reinterpret_cast<sockaddr *>(&a), len);
    listen(listener.fd, 1);
    getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &len);
    client.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf)
      setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    connect(client.fd, reinterpret_cast<sockaddr *>(&a), len);
    server.fd = accept(listener.fd, nullptr, nullptr);
  }
};

TEST(SockIo, ClearNonblockAndRestore) {
  tcp_pair p;
  ASSERT_GE(p.server.fd, 0);
  ASSERT_EQ(fcntl(p.server.fd, F_SETFL, fcntl(p.server.fd, F_GETFL) | O_NONBLOCK), 0);
  int saved = clear_nonblock(p.server.fd);
  ASSERT_GE(saved, 0);
  EXPECT_TRUE(saved & O_NONBLOCK);
  EXPECT_FALSE(fcntl(p.server.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(restore_fd_flags(p.server.fd, saved), 0);
  EXPECT_TRUE(fcntl(p.server.fd, F_GETFL) & O_NONBLOCK);
}

TEST(SockIo, ClosedDescriptorIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(clear_nonblock(fds[0]), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(restore_fd_flags(fds[0], -1), -1);
}

TEST(SockIo, CorkOnTcpAndRefusedElsewhere) {
  tcp_pair p;
  ASSERT_EQ(set_tcp_cork(p.server.fd, 1), 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(p.server.fd, IPPROTO_TCP, TCP_CORK, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(set_tcp_cork(p.server.fd, 0), 0);
  getsockopt(p.server.fd, IPPROTO_TCP, TCP_CORK, &v, &len);
  EXPECT_EQ(v, 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(set_tcp_cork(fds[1], 1), -1);
  close(fds[0]);
  close(fds[1]);
}

void set_send_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TEST(SockIo, WholeWriteFailsWhenThePeerStopsReading) {
  tcp_pair p(4096);
  int sndbuf = 4096;
  setsockopt(p.server.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  set_send_timeout(p.server.fd, 300);
  std::vector<char> big(16 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(sock_write_all(p.server.fd, big.data(), big.size()), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(SockIo, WholeWriteFinishesForASlowReader) {
  tcp_pair p(4096);
  set_send_timeout(p.server.fd, 2000);
  const size_t total = 2 << 20;
  std::vector<char> data(total);
  for (size_t i = 0; i < total; i++)
    data[i] = static_cast<char>(i * 7);
  std::vector<char> got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while (got.size() < total && (n = read(p.client.fd, buf, sizeof buf)) > 0) {
      got.insert(got.end(), buf, buf + n);
      if (got.size() % (256 << 10) < sizeof buf)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(sock_write_all(p.server.fd, data.data(), data.size()), 0);
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(SockIo, WholeWriteReportsAGonePeer) {
  tcp_pair p;
  close(p.client.fd);
  p.client.fd = -1;
  signal(SIGPIPE, SIG_IGN);
  std::vector<char> data(1 << 20, 'y');
  errno = 0;
  EXPECT_EQ(sock_write_all(p.server.fd, data.data(), data.size()), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

// What sock_has_room lets through leaves at once, whole, however little the
// peer reads; it lets two of the largest parts through, and stops long
// before a stalled peer could make the server keep everything.
TEST(SockIo, RoomIsGivenOnlyForWholeWrites) {
  for (size_t part : {450ul, 60000ul, 400000ul}) {
    tcp_pair p(4096);  // the client reads nothing
    std::vector<char> data(part, 'z');
    size_t room = 0;
    size_t parts = 0;
    while (parts * part < (64u << 20) && sock_has_room(p.server.fd, part, 2 * part, sock_sndbuf_limit(), &room)) {
      ASSERT_EQ(send(p.server.fd, data.data(), part, MSG_DONTWAIT), static_cast<ssize_t>(part))
          << "part " << parts << " of " << part << " bytes";
      parts++;
    }
    EXPECT_GE(parts, 2u) << part;
    EXPECT_LT(parts * part, 64u << 20) << part;
    EXPECT_GE(static_cast<size_t>(sock_sndbuf(p.server.fd)) / 2, 2 * part) << part;
    EXPECT_GE(sock_queued(p.server.fd), static_cast<int>(part)) << part;
  }
}

TEST(SockIo, QueuedAndBufferSizeFailOnANonSocket) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(sock_sndbuf(fds[1]), -1);
  size_t room = 0;
  EXPECT_TRUE(sock_has_room(fds[1], 1 << 20, 2 << 20, 0, &room));  // no way to tell: the write decides
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(sock_queued(fds[1]), -1);
}

// Without privilege the buffer grows up to the system's limit and is never
// made smaller than the kernel has made it already.
TEST(SockIo, UnprivilegedRaiseStopsAtTheLimitAndNeverLowers) {
  int limit = sock_sndbuf_limit();
  ASSERT_GT(limit, 8192);
  auto check = [limit] {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    tcp_pair p;
    int small = 4096;
    setsockopt(p.server.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int want = limit / 2;
    if (sock_raise_sndbuf(p.server.fd, want, limit) / 2 < want)
      _exit(3);
    int before = sock_sndbuf(p.server.fd);
    if (sock_raise_sndbuf(p.server.fd, limit * 4, limit) / 2 != limit || sock_raise_sndbuf(p.server.fd, 1000, limit) != sock_sndbuf(p.server.fd) || before > sock_sndbuf(p.server.fd))
      _exit(4);
    // A buffer the kernel grew beyond the limit stays as it is.
    tcp_pair grown;
    int size = sock_sndbuf(grown.server.fd);
    if (sock_raise_sndbuf(grown.server.fd, size, size / 4) != size)
      _exit(5);
    _exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
