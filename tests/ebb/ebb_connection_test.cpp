// Connections: accepting, closing, the inactivity timeout, clients that go
// away, the listening socket, and a real client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ebb_fixture.h"

using namespace ebb_test;

TEST(ebb_connection, accepted_socket_is_nonblocking_cloexec_with_send_timeout) {
  server_fixture f;
  client c(f.port());
  ASSERT_TRUE(f.wait_for([&] { return f.connections == 1; }));
  auto guard = f.lock();
  EXPECT_TRUE(f.accepted_flags & O_NONBLOCK);
  EXPECT_TRUE(f.accepted_fd_flags & FD_CLOEXEC);
  EXPECT_EQ(f.accepted_sndtimeo.tv_sec, EBB_SEND_TIMEOUT);
}

TEST(ebb_connection, refused_connection_is_closed) {
  server_fixture f;
  f.refuse = true;
  client c(f.port());
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
  auto guard = f.lock();
  EXPECT_EQ(f.connections, 1);
  EXPECT_EQ(f.closes, 0);
}

TEST(ebb_connection, schedule_close_closes_once_after_the_callbacks) {
  server_fixture f;
  f.close_on_complete = true;
  f.on_complete_hook = [](ebb_connection *c, const seen_request &) {
    // The program answers on the socket itself; the close comes afterwards.
    ASSERT_EQ(write(c->fd, "bye", 3), 3);
  };
  client c(f.port());
  // The second request is never reported: the connection is closing.
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "bye");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
  usleep(50 * 1000);
  auto guard = f.lock();
  EXPECT_EQ(f.closes, 1);
  ASSERT_EQ(f.requests.size(), 1u);
  EXPECT_EQ(f.requests[0].path, "/a");
}

TEST(ebb_connection, peer_gone_mid_request_frees_nothing_twice) {
  const char *partials[] = {"", "GET /x HTTP/1.1\r\nHost: ", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"};
  for (const char *partial : partials) {
    SCOPED_TRACE(partial);
    server_fixture f;
    {
      client c(f.port());
      ASSERT_TRUE(c.send(partial));
      ASSERT_TRUE(f.wait_for([&] { return f.connections == 1; }));
      usleep(20 * 1000);
    }
    ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
    auto guard = f.lock();
    EXPECT_EQ(f.requests.size(), 0u);
    // on_close found the unfinished request on the connection and freed it.
    EXPECT_EQ(f.unfinished_freed, *partial ? 1 : 0);
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    n++;
  }
  return n;
}

// Every way a connection ends gives its descriptor back.
TEST(ebb_connection, closed_connections_leave_no_descriptors) {
  server_fixture f;
  f.close_on_complete = true;
  const size_t before = open_descriptors();
  const char *requests[] = {"GET / HTTP/1.1\r\n\r\n", "BAD\r\n\r\n", "GET / HTTP/1.1\r\nHost", ""};
  int rounds = 0;
  for (int i = 0; i < 10; i++) {
    for (const char *request : requests) {
      client c(f.port());
      ASSERT_TRUE(c.send(request));
      rounds++;
    }
  }
  ASSERT_TRUE(f.wait_for([&] { return f.closes == rounds; }));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ebb_connection, inactivity_timeout_closes_an_idle_connection) {
  server_fixture f;
  f.timeout = 0.2;
  client c(f.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
  auto guard = f.lock();
  EXPECT_EQ(f.timeouts, 1);
  EXPECT_EQ(f.closes, 1);
  EXPECT_EQ(f.requests.size(), 1u);
}

TEST(ebb_connection, on_timeout_may_keep_the_connection) {
  server_fixture f;
  f.timeout = 0.1;
  f.keep_on_timeout = 2;
  client c(f.port());
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
  auto guard = f.lock();
  EXPECT_EQ(f.timeouts, 3);
  EXPECT_EQ(f.closes, 1);
}

TEST(ebb_connection, traffic_restarts_the_timeout) {
  server_fixture f;
  f.timeout = 1.5;
  client c(f.port());
  // Each byte comes well inside the timeout; together they take longer.
  for (char ch : std::string("GET / HTTP/1.1\r\n")) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    usleep(120 * 1000);
  }
  auto guard = f.lock();
  EXPECT_EQ(f.timeouts, 0);
  EXPECT_EQ(f.closes, 0);
}

// Bytes that keep coming do not stretch the first head's deadline; a head that
// is complete is no longer bound by it, whatever follows.
TEST(ebb_connection, first_head_must_complete_within_the_head_timeout) {
  const struct {
    const char *name;
    const char *first;
    const char *trickle;  // sent every 100 ms, or nothing
    bool closed;
  } cases[] = {
      {"trickled head", "GET / HTTP/1.1\r\nX-Slow: ", "a", true},
      {"nothing sent", "", nullptr, true},
      {"complete request", "GET / HTTP/1.1\r\n\r\n", nullptr, false},
      {"body trickles", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "a", false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    server_fixture f;
    f.head_timeout = 0.4;
    client c(f.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(k.first));
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
      gone = f.wait_for([&] { return f.closes > 0; }, 0.1);
      if (!gone && k.trickle)
        c.send(k.trickle);
    }
    EXPECT_EQ(gone, k.closed);
    if (gone) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
    }
  }
}

// A program that has its request and writes on: later requests are not
// parsed, and a peer that ends its side still receives.
TEST(ebb_connection, stopped_reading_ignores_later_requests_and_the_peers_end) {
  server_fixture f;
  f.stop_reading_on_complete = true;
  f.head_timeout = 0.2;
  int fd = -1;
  f.on_complete_hook = [&](ebb_connection *c, const seen_request &) {
    fd = c->fd;
    ASSERT_EQ(write(c->fd, "one", 3), 3);
  };
  client c(f.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nBAD\r\n\r\n"));
  ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == 1; }));
  ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
  usleep(400 * 1000);  // past the head timeout, and time to notice the end if it were read
  {
    auto guard = f.lock();
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_EQ(f.requests[0].path, "/a");
    EXPECT_EQ(f.closes, 0);
    EXPECT_EQ(f.timeouts, 0);
  }
  ASSERT_EQ(write(fd, "two", 3), 3);
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed, 0.5), "onetwo");
  EXPECT_FALSE(closed);
}

TEST(ebb_server, listen_errors_are_reported_with_errno) {
  struct ev_loop *loop = ev_loop_new(EVFLAG_NOENV);
  ebb_server first, second, bad;
  ebb_server_init(&first, loop);
  ebb_server_init(&second, loop);
  ebb_server_init(&bad, loop);
  int fd = ebb_server_listen_on_port(&first, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, first.fd);
  EXPECT_NE(first.port, 0);

  errno = 0;
  EXPECT_EQ(ebb_server_listen_on_port(&second, first.port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second.fd, -1);

  errno = 0;
  EXPECT_EQ(ebb_server_listen_on_port(&bad, 70000), -1);
  EXPECT_EQ(errno, EINVAL);

  ebb_server_unlisten(&first);
  ebb_server_unlisten(&first);  // twice is harmless
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  ev_loop_destroy(loop);
}

TEST(ebb_server, real_client_get_is_parsed) {
  server_fixture f;
  f.close_on_complete = true;
  f.on_complete_hook = [](ebb_connection *c, const seen_request &) {
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ASSERT_EQ(write(c->fd, answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
  };
  std::string command = "curl -s -m 10 -H 'X-Test: one' 'http://127.0.0.1:" + std::to_string(f.port()) +
                        "/cam/stream?fps=5'";
  FILE *p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 64> out{};
  size_t n = fread(out.data(), 1, out.size() - 1, p);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(out.data(), n), "ok");
  ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
  auto guard = f.lock();
  ASSERT_EQ(f.requests.size(), 1u);
  const seen_request &r = f.requests[0];
  EXPECT_EQ(r.method, EBB_GET);
  EXPECT_EQ(r.path, "/cam/stream");
  EXPECT_EQ(r.query, "fps=5");
  bool saw_header = false;
  for (auto &[i, field] : r.fields)
    saw_header |= field == "X-Test" && r.values.at(i) == "one";
  EXPECT_TRUE(saw_header);
}

namespace {

struct backoff_result {
  unsigned iterations;  // loop passes while no descriptor was left
  int accepted;         // the waiting client was accepted once there was one
};

void stop_loop(struct ev_loop *loop, ev_timer *, int) { ev_break(loop, EVBREAK_ALL); }

ebb_connection *accept_and_stop(ebb_server *server, struct sockaddr_in *, int) {
  *static_cast<int *>(server->data) = 1;
  ev_break(server->loop, EVBREAK_ALL);
  return nullptr;
}

// Lowers the descriptor limit to the descriptors in use; returns the old one.
struct rlimit leave_no_descriptor() {
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit none = {static_cast<rlim_t>(lowest_free), saved.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  return saved;
}

// In a child process: the descriptor limit is lowered so that accept fails
// with EMFILE while a client waits.
[[noreturn]] void backoff_child(int ready_fd, int result_fd) {
  struct ev_loop *loop = ev_loop_new(EVFLAG_NOENV);
  ebb_server server;
  ebb_server_init(&server, loop);
  int accepted = 0;
  server.data = &accepted;
  server.new_connection = accept_and_stop;
  if (ebb_server_listen_on_port(&server, 0) < 0)
    _exit(2);
  struct rlimit saved = leave_no_descriptor();
  unsigned short port = server.port;
  if (write(ready_fd, &port, sizeof port) != sizeof port)
    _exit(2);

  ev_timer stop;
  ev_timer_init(&stop, stop_loop, 0.5, 0.);
  ev_timer_start(loop, &stop);
  unsigned before = ev_iteration(loop);
  ev_run(loop, 0);
  backoff_result r = {ev_iteration(loop) - before, 0};

  setrlimit(RLIMIT_NOFILE, &saved);
  ev_timer_set(&stop, 5., 0.);
  ev_timer_start(loop, &stop);
  ev_run(loop, 0);
  r.accepted = accepted;
  _exit(write(result_fd, &r, sizeof r) == sizeof r ? 0 : 2);
}

}  // namespace

TEST(ebb_server, out_of_descriptors_pauses_accepting_instead_of_spinning) {
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    backoff_child(ready[1], result[1]);
  close(ready[1]);
  close(result[1]);
  unsigned short port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  client c(port);
  ASSERT_GE(c.fd(), 0);
  backoff_result r = {};
  EXPECT_EQ(read(result[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(result[0]);
  // A spinning loop would pass hundreds of thousands of times in half a second.
  EXPECT_LT(r.iterations, 50u);
  EXPECT_EQ(r.accepted, 1);
}

namespace {

// The child's side of the eviction test: connections as a program would
// keep them, and what became of each.
struct evict_state {
  ebb_server server;
  int accepted = 0, completed = 0, closed = 0;
  int closed_order[8] = {};  // accept number of each closed connection, in order
  int want_accepted = 0, want_completed = 0;
};

evict_state *state_of(ebb_server *s) { return static_cast<evict_state *>(s->data); }

void evict_check(evict_state *st) {
  if (st->accepted >= st->want_accepted && st->completed >= st->want_completed)
    ev_break(st->server.loop, EVBREAK_ALL);
}

ebb_request *evict_new_request(ebb_connection *) {
  ebb_request *r = new ebb_request;
  ebb_request_init(r);
  r->on_complete = [](ebb_request *r) {
    ebb_connection *c = static_cast<ebb_connection *>(r->data);
    delete r;
    c->request = nullptr;
    ebb_connection_stop_reading(c);
    evict_state *st = state_of(c->server);
    st->completed++;
    evict_check(st);
  };
  return r;
}

ebb_connection *evict_new_connection(ebb_server *server, struct sockaddr_in *, int fd) {
  evict_state *st = state_of(server);
  ebb_connection *c = new ebb_connection;
  ebb_connection_init(c);
  c->fd = fd;
  c->data = reinterpret_cast<void *>(static_cast<intptr_t>(++st->accepted));
  c->new_request = [](ebb_connection *c) {
    ebb_request *r = evict_new_request(c);
    r->data = c;
    return r;
  };
  c->on_close = [](ebb_connection *c) {
    evict_state *st = state_of(c->server);
    if (st->closed < 8)
      st->closed_order[st->closed] = static_cast<int>(reinterpret_cast<intptr_t>(c->data));
    st->closed++;
    ev_timer_stop(c->server->loop, &c->goodbye_watcher);
    delete c->request;
    delete c;
  };
  evict_check(st);
  return c;
}

void run_bounded(struct ev_loop *loop, double seconds) {
  ev_timer stop;
  ev_timer_init(&stop, stop_loop, seconds, 0.);
  ev_timer_start(loop, &stop);
  ev_run(loop, 0);
  ev_timer_stop(loop, &stop);
}

// Accepts the clients that the test connects, two waiting and one that has
// its request; then, without a descriptor left, one more.
[[noreturn]] void evict_child(int to_test, int from_test) {
  evict_state st;
  ebb_server_init(&st.server, ev_loop_new(EVFLAG_NOENV));
  st.server.data = &st;
  st.server.new_connection = evict_new_connection;
  if (ebb_server_listen_on_port(&st.server, 0) < 0)
    _exit(2);
  unsigned short port = st.server.port;
  char go;
  if (write(to_test, &port, sizeof port) != sizeof port || read(from_test, &go, 1) != 1)
    _exit(2);
  st.want_accepted = 3;
  st.want_completed = 1;
  run_bounded(st.server.loop, 5.);
  leave_no_descriptor();
  if (write(to_test, "r", 1) != 1)
    _exit(2);
  st.want_accepted = 4;
  run_bounded(st.server.loop, 5.);
  int result[3] = {st.accepted, st.closed, st.closed_order[0]};
  _exit(write(to_test, result, sizeof result) == sizeof result ? 0 : 2);
}

}  // namespace

// Without a descriptor left, a new client gets in in place of the oldest
// connection still waiting for its request; one that has its request stays.
TEST(ebb_server, out_of_descriptors_closes_the_oldest_waiting_connection) {
  int to_test[2], from_test[2];
  ASSERT_EQ(pipe(to_test), 0);
  ASSERT_EQ(pipe(from_test), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    evict_child(to_test[1], from_test[0]);
  close(to_test[1]);
  close(from_test[0]);
  unsigned short port = 0;
  ASSERT_EQ(read(to_test[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  client oldest(port);
  usleep(50 * 1000);
  client younger(port);
  client started(port);
  ASSERT_TRUE(started.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(write(from_test[1], "g", 1), 1);
  char ready = 0;
  ASSERT_EQ(read(to_test[0], &ready, 1), 1);
  client newcomer(port);
  int result[3] = {};
  EXPECT_EQ(read(to_test[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_test[0]);
  close(from_test[1]);
  EXPECT_EQ(result[0], 4) << "the newcomer was not accepted";
  EXPECT_EQ(result[1], 1) << "connections closed";
  EXPECT_EQ(result[2], 1) << "the first closed was not the oldest";
  bool closed = false;
  oldest.read_to_close(&closed, 1.0);
  EXPECT_TRUE(closed);
}
