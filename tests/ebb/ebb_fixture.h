// A server of the HTTP layer on its own loop in a thread, with callbacks that
// record what the layer reports, and a plain blocking client socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ebb.h"

namespace ebb_test {

// What one request reported, its pieces joined.
struct seen_request {
  std::string uri, path, query, fragment, body;
  std::map<int, std::string> fields, values;
  int headers_complete = 0;
  int complete = 0;
  int method = -1;
  int version_major = -1, version_minor = -1;
  int keep_alive = -1;
  int number_of_headers = -1;
  size_t content_length = 0;
};

class server_fixture {
 public:
  // Set before start(); read on the loop thread.
  double timeout = EBB_DEFAULT_TIMEOUT;
  double head_timeout = EBB_HEAD_TIMEOUT;
  bool stop_reading_on_complete = false;
  bool refuse = false;
  bool close_on_complete = false;
  int keep_on_timeout = 0;  // how many timeouts on_timeout survives
  std::function<void(ebb_connection *, const seen_request &)> on_complete_hook;

  server_fixture();
  ~server_fixture();
  server_fixture(const server_fixture &) = delete;
  server_fixture &operator=(const server_fixture &) = delete;

  unsigned short port() const { return server_.port; }

  // Waits (bounded) until pred holds on the recorded state; returns pred's last value.
  bool wait_for(const std::function<bool()> &pred, double seconds = 5.0);

  // Recorded state; read under lock() or after wait_for.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  std::vector<seen_request> requests;
  int connections = 0;
  int closes = 0;
  int timeouts = 0;
  int unfinished_freed = 0;  // requests on_close found still being parsed
  int accepted_flags = 0;
  int accepted_fd_flags = 0;
  struct timeval accepted_sndtimeo = {};

 private:
  static ebb_connection *on_new_connection(ebb_server *server, struct sockaddr_in *addr, int fd);
  static ebb_request *on_new_request(ebb_connection *c);
  static void on_close(ebb_connection *c);
  static int on_timeout(ebb_connection *c);
  static void on_stop(struct ev_loop *loop, ev_async *w, int);
  void note();

  struct ev_loop *loop_;
  ebb_server server_;
  ev_async stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<ebb_connection *> live_;
  std::thread thread_;
};

// A blocking loopback client with bounded reads.
class client {
 public:
  explicit client(unsigned short port);
  ~client();
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  bool send(std::string_view bytes);
  // Reads until the server closes or the time runs out; closed tells which.
  std::string read_to_close(bool *closed, double seconds = 5.0);
  void close_now();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace ebb_test
