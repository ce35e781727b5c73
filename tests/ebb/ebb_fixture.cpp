/*
 * Runs an ebb_server on its own libev loop in a worker thread, listening on a port the system
 * picks, and records what its callbacks see for the test thread. The loop thread updates counters,
 * flags and the requests list under mutex_ and signals changed_, and wait_for lets the test block
 * until a predicate over those fields holds. Each request gets a request_record that owns the
 * parser's ebb_request and collects the URI, headers and body pieces; on_complete copies the
 * result into requests and frees the record. The destructor wakes and joins the loop before
 * tearing it down, then frees connections that never closed. client is a blocking loopback TCP
 * peer for sending bytes and reading until the server closes.
 */
#include "ebb_fixture.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace ebb_test {

namespace {

// server->data is set to the fixture in the constructor, so any connection's callback can reach
// it.
server_fixture *fixture_of(ebb_connection *c) { return static_cast<server_fixture *>(c->server->data); }

// A single allocation holding the request, the text seen so far, and what on_complete needs;
// r->data points back at it, so deleting the record also frees the request.
struct request_record {
  ebb_request request;
  seen_request seen;
  server_fixture *fixture;
  ebb_connection *connection;
};

request_record *record_of(ebb_request *r) { return static_cast<request_record *>(r->data); }

// The member pointer selects which string to extend; a field split across reads arrives in several
// pieces, hence append.
void add_piece(std::string seen_request::*member, ebb_request *r, const char *at, size_t length) {
  (record_of(r)->seen.*member).append(at, length);
}

}  // namespace

server_fixture::server_fixture() {
  loop_ = ev_loop_new(EVFLAG_NOENV);
  ebb_server_init(&server_, loop_);
  server_.new_connection = on_new_connection;
  // data is set before listening and before the thread starts, so the first callback already finds
  // the fixture.
  server_.data = this;
  ev_async_init(&stop_, on_stop);
  ev_async_start(loop_, &stop_);
  ebb_server_listen_on_port(&server_, 0);
  // From here the loop runs only on this thread; fields it touches are shared with the test thread
  // through mutex_.
  thread_ = std::thread([this] { ev_run(loop_, 0); });
}

server_fixture::~server_fixture() {
  // ev_async_send is libev's way to wake a loop from another thread; on_stop breaks it and join
  // waits for ev_run to return.
  ev_async_send(loop_, &stop_);
  thread_.join();
  // Unlisten and destroy only after the join, so no callback runs during teardown.
  ebb_server_unlisten(&server_);
  ev_loop_destroy(loop_);
  // Connections that on_close never saw are closed and freed here, along with any request record
  // still attached.
  for (ebb_connection *c : live_) {
    close(c->fd);
    if (c->request)
      delete static_cast<request_record *>(c->request->data);
    delete c;
  }
}

void server_fixture::on_stop(struct ev_loop *loop, ev_async *, int) { ev_break(loop, EVBREAK_ALL); }

void server_fixture::note() { changed_.notify_all(); }

bool server_fixture::wait_for(const std::function<bool()> &pred, double seconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  // pred runs under mutex_, so test lambdas may read the counters directly; the result is pred's
  // value at wake-up or at the timeout.
  return changed_.wait_for(guard, std::chrono::duration<double>(seconds), pred);
}

ebb_connection *server_fixture::on_new_connection(ebb_server *server, struct sockaddr_in *, int fd) {
  server_fixture *f = static_cast<server_fixture *>(server->data);
  std::lock_guard<std::mutex> guard(f->mutex_);
  f->connections++;
  // Flags and the send timeout are read before any refusal, so a refused connection still counts
  // in connections.
  f->accepted_fd_flags = fcntl(fd, F_GETFD);
  f->accepted_flags = fcntl(fd, F_GETFL);
  socklen_t len = sizeof f->accepted_sndtimeo;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &f->accepted_sndtimeo, &len);
  f->note();
  if (f->refuse)
    return nullptr;
  ebb_connection *c = new ebb_connection;
  ebb_connection_init(c);
  c->fd = fd;
  c->new_request = on_new_request;
  c->on_close = on_close;
  c->on_timeout = on_timeout;
  // The timeouts are copied at accept, so a test must set them before its client connects.
  c->timeout = f->timeout;
  c->head_timeout = f->head_timeout;
  f->live_.insert(c);
  return c;
}

ebb_request *server_fixture::on_new_request(ebb_connection *c) {
  request_record *rec = new request_record;
  rec->fixture = fixture_of(c);
  rec->connection = c;
  ebb_request *r = &rec->request;
  ebb_request_init(r);
  r->data = rec;
  r->on_uri = [](ebb_request *r, const char *at, size_t n) { add_piece(&seen_request::uri, r, at, n); };
  r->on_path = [](ebb_request *r, const char *at, size_t n) { add_piece(&seen_request::path, r, at, n); };
  r->on_query_string = [](ebb_request *r, const char *at, size_t n) { add_piece(&seen_request::query, r, at, n); };
  r->on_fragment = [](ebb_request *r, const char *at, size_t n) { add_piece(&seen_request::fragment, r, at, n); };
  r->on_body = [](ebb_request *r, const char *at, size_t n) { add_piece(&seen_request::body, r, at, n); };
  // i indexes the header, pairing fields[i] with values[i].
  r->on_header_field = [](ebb_request *r, const char *at, size_t n, int i) {
    record_of(r)->seen.fields[i].append(at, n);
  };
  r->on_header_value = [](ebb_request *r, const char *at, size_t n, int i) {
    record_of(r)->seen.values[i].append(at, n);
  };
  r->on_headers_complete = [](ebb_request *r) { record_of(r)->seen.headers_complete++; };
  r->on_complete = [](ebb_request *r) {
    request_record *rec = record_of(r);
    server_fixture *f = rec->fixture;
    seen_request &s = rec->seen;
    s.complete++;
    s.method = r->method;
    s.version_major = r->version_major;
    s.version_minor = r->version_minor;
    s.keep_alive = r->keep_alive;
    s.number_of_headers = r->number_of_headers;
    s.content_length = r->content_length;
    ebb_connection *c = rec->connection;
    // Reading stops before the hook runs, so the hook's writes happen with reading already
    // stopped.
    if (f->stop_reading_on_complete)
      ebb_connection_stop_reading(c);
    if (f->on_complete_hook)
      f->on_complete_hook(c, s);
    if (f->close_on_complete) {
      ebb_connection_schedule_close(c);
      ebb_connection_schedule_close(c);  // a second call changes nothing
    }
    {
      std::lock_guard<std::mutex> guard(f->mutex_);
      // s is copied into requests before rec, and the request inside it, is deleted below.
      f->requests.push_back(s);
      f->note();
    }
    delete rec;
  };
  return r;
}

void server_fixture::on_close(ebb_connection *c) {
  server_fixture *f = fixture_of(c);
  std::lock_guard<std::mutex> guard(f->mutex_);
  f->closes++;
  // A request still attached at close never completed; freeing its record frees it too.
  if (c->request) {
    f->unfinished_freed++;
    delete static_cast<request_record *>(c->request->data);
  }
  f->live_.erase(c);
  f->note();
  // The goodbye watcher is stopped before c is freed, so the loop keeps no watcher inside freed
  // memory.
  ev_timer_stop(c->server->loop, &c->goodbye_watcher);
  delete c;
}

int server_fixture::on_timeout(ebb_connection *c) {
  server_fixture *f = fixture_of(c);
  std::lock_guard<std::mutex> guard(f->mutex_);
  f->timeouts++;
  f->note();
  // Nonzero keeps the connection: with keep_on_timeout = 2 the first two timeouts keep it, and the
  // third closes it with timeouts at 3.
  return f->timeouts <= f->keep_on_timeout;
}

client::client(unsigned short port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On a failed connect fd_ becomes -1, which later calls see.
  if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

client::~client() { close_now(); }

void client::close_now() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

bool client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; partial sends
    // loop on the rest, and empty input returns true without sending.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string client::read_to_close(bool *closed, double seconds) {
  std::string got;
  *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return got;
    struct pollfd p = {fd_, POLLIN, 0};
    // Poll timeouts and errors go back to the deadline check, which ends the wait with closed
    // still false.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // End of file, or a reset when the server closed with bytes unread.
    *closed = n == 0 || errno == ECONNRESET;
    return got;
  }
}

}  // namespace ebb_test
