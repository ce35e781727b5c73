// bench_baseline: the least a server can do to send the camera's MJPEG
// frames to many sockets. One process, no HTTP layer, no event loop, no
// hand-over: it takes the camera's current frame through the camera library
// (each call under the frame semaphore, as the streamer makes it), and writes
// it to every accepted socket with the streamer's system calls: cork, blocking
// mode, the part header lines, the empty line, the frame, CRLF, flags back,
// uncork. It writes the same response header once per connection and never
// reads the request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "av_access.h"

namespace {

volatile sig_atomic_t stopped;
void on_stop(int) { stopped = 1; }

const char boundary[] = "opalcamframe";

int put_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The cork and blocking bracket around one part.
int write_part(int fd, const AV_DATA *av) {
  int on = 1, off = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The header goes out as the streamer's does, with one dprintf per piece:
  // the same system calls, so that the ratio measures the HTTP layer and the
  // hand-over alone.
  int r = dprintf(fd,
                  "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\nX-Resolution: %u*%u\r\n"
                  "X-Timestamp: %u.%06u\r\n",
                  boundary, av->size, av->width, av->height, av->timestamp / 1000,
                  av->timestamp % 1000 * 1000) < 0 ? -1 : 0;
  if (r == 0) r = dprintf(fd, "\r\n") < 0 ? -1 : 0;
  if (r == 0) r = put_all(fd, reinterpret_cast<const char *>(av->data), av->size);
  if (r == 0) r = put_all(fd, "\r\n", 2);
  fcntl(fd, F_SETFL, flags);
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return r;
}

int write_response_header(int fd) {
  int on = 1, off = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int r = dprintf(fd,
                  "HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\nConnection: close\r\n"
                  "Content-Type: multipart/x-mixed-replace; boundary=--%s\r\n\r\n",
                  boundary) < 0 ? -1 : 0;
  fcntl(fd, F_SETFL, flags);
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return r;
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("bench_baseline: listen");
    exit(1);
  }
  return fd;
}

void accept_all(int lfd, std::vector<int> &clients) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (write_response_header(fd) != 0) {
      close(fd);
      continue;
    }
    clients.push_back(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: bench_baseline PORT   (camera instance from OPAL_CAMERA)\n", stderr);
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (VexorDrvInit(7) != 0) return 1;
  while (VexorPollingMsg() < 0 && !stopped) usleep(240000);
  if (func_get_mem(nullptr) != 0 || (av_sem = avsem_init()) < 0) {
    fputs("bench_baseline: camera not available\n", stderr);
    return 1;
  }
  int lfd = listen_on(atoi(argv[1]));
  std::vector<int> clients;
  AV_DATA av{}, scratch{};
  int held = -1;
  while (!stopped) {
    if (clients.empty()) {
      pollfd p{lfd, POLLIN, 0};
      poll(&p, 1, 200);
    }
    accept_all(lfd, clients);
    if (clients.empty()) continue;

    int r;
    while ((r = av_get_serial(CODEC_MJPEG, &av)) == AVDATA_NOT_READY && !stopped) {
    }
    if (r != AVDATA_OK || av.serial < 0) continue;
    const int serial = av.serial;
    r = av_lock_serial(CODEC_MJPEG, serial, &av);
    if (r == AVDATA_NOT_READY) {
      usleep(1000);
      continue;
    }
    if (r != AVDATA_OK) continue;
    if (held >= 0) av_unlock_serial(CODEC_MJPEG, held, &scratch);
    held = serial;

    for (size_t i = 0; i < clients.size();) {
      if (write_part(clients[i], &av) != 0) {
        close(clients[i]);
        clients[i] = clients.back();
        clients.pop_back();
      } else {
        i++;
      }
    }
  }
  if (held >= 0) av_unlock_serial(CODEC_MJPEG, held, &scratch);
  VexorInterfaceExit();
  return 0;
}
