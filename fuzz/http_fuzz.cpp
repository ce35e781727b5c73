// The HTTP layer fed through a socketpair as an accepted client would feed it.
//
// Input: byte 0 chooses what the program does (which callback closes the
// connection, whether new_request refuses, a timeout between the two writes
// and what on_timeout does, how the client ends, whether the program stops
// reading after a request), byte 1 which request the close or the stop hits
// and whether the first head's deadline runs out between the writes, bytes
// 2-3 where the rest is split into two writes; the rest is what the client sends.
//
// Checked: request records come and go in order (one live at a time, each
// completed or handed to on_close, never both), no request callback after the
// program asked to close or after on_close, on_close exactly once, header
// numbering, the head bound, no request callback after the program stopped
// reading and no close by the client's end then, the head deadline only
// while the first head is incomplete, the request target split into path, query and
// fragment, and the same outcome whether the bytes come in one write or two.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ebb.h"
#include "ebb_internal.h"
#include "support/check.h"

namespace {

enum close_point {
  close_never,
  close_in_uri,
  close_in_field,
  close_in_value,
  close_in_headers_complete,
  close_in_body,
  close_in_complete,
  refuse_requests,  // new_request returns NULL
};

struct behaviour {
  close_point close_at;
  bool timeout_between;  // the inactivity timeout fires after the first write
  bool keep_on_timeout;
  bool close_on_timeout;  // on_timeout itself asks to close
  bool client_eof;  // the client shuts down its side; else the program closes
  bool stop_reading;  // the program stops reading at the end of close_request
  bool head_deadline_between;  // the first head's deadline runs out after the first write
  unsigned close_request;  // the request (counted from 0) that the close or the stop hits
};

// What one request reported, its pieces joined.
struct summary {
  std::string uri, path, query, fragment, body;
  std::map<int, std::string> fields, values;
  int headers_complete = 0;
  int complete = 0;
  int method = -1, version_major = -1, version_minor = -1, keep_alive = -1;
  int number_of_headers = -1;
  size_t content_length = 0;
  size_t head_bytes = 0;
  int last_field_index = -1;

  bool operator==(const summary &) const = default;
};

struct session;

struct request_record {
  ebb_request request;
  summary seen;
  session *s;
  unsigned number;
};

struct session {
  behaviour b;
  ebb_server server;
  ebb_connection *connection = nullptr;
  int client_fd = -1;
  request_record *live = nullptr;  // the request being parsed
  unsigned requests_begun = 0;
  bool program_closed = false;
  bool stopped = false;  // the program stopped reading
  int closes = 0;
  std::vector<summary> requests;  // in order, the unfinished one last
};

struct ev_loop *the_loop() {
  static struct ev_loop *loop = ev_loop_new(EVFLAG_NOENV);
  return loop;
}

request_record *record_of(ebb_request *r) { return static_cast<request_record *>(r->data); }

// Every request callback: the record is the live one and may still hear.
request_record *enter(ebb_request *r) {
  request_record *rec = record_of(r);
  session *s = rec->s;
  CHECK(s->closes == 0);
  CHECK(!s->program_closed);
  CHECK(!s->stopped);
  CHECK(rec == s->live);
  CHECK(s->connection->request == r);
  CHECK(!rec->seen.complete);
  return rec;
}

void program_close(session *s) {
  s->program_closed = true;
  ebb_connection_schedule_close(s->connection);
}

void maybe_close(request_record *rec, close_point here) {
  if (rec->s->b.close_at == here && rec->number == rec->s->b.close_request)
    program_close(rec->s);
}

void add_head(request_record *rec, size_t length) {
  rec->seen.head_bytes += length;
  CHECK(rec->seen.head_bytes <= EBB_MAX_HEAD);
}

void on_uri(ebb_request *r, const char *at, size_t length) {
  request_record *rec = enter(r);
  CHECK(!rec->seen.headers_complete);
  rec->seen.uri.append(at, length);
  add_head(rec, length);
  maybe_close(rec, close_in_uri);
}

void piece(ebb_request *r, std::string summary::*member, const char *at, size_t length) {
  request_record *rec = enter(r);
  CHECK(!rec->seen.headers_complete);
  CHECK(length > 0);
  (rec->seen.*member).append(at, length);
}

void on_path(ebb_request *r, const char *at, size_t length) { piece(r, &summary::path, at, length); }
void on_query(ebb_request *r, const char *at, size_t length) { piece(r, &summary::query, at, length); }
void on_fragment(ebb_request *r, const char *at, size_t length) { piece(r, &summary::fragment, at, length); }

// Fields and values after the head are a chunked body's trailer.
void on_header_field(ebb_request *r, const char *at, size_t length, int index) {
  request_record *rec = enter(r);
  // A new header takes the next number; pieces of one name keep it.
  CHECK(index == rec->seen.last_field_index || index == rec->seen.last_field_index + 1);
  rec->seen.last_field_index = index;
  rec->seen.fields[index].append(at, length);
  if (!rec->seen.headers_complete)
    add_head(rec, length);
  maybe_close(rec, close_in_field);
}

void on_header_value(ebb_request *r, const char *at, size_t length, int index) {
  request_record *rec = enter(r);
  CHECK(length > 0);
  CHECK(index == rec->seen.last_field_index && index >= 0);
  rec->seen.values[index].append(at, length);
  if (!rec->seen.headers_complete)
    add_head(rec, length);
  maybe_close(rec, close_in_value);
}

void on_headers_complete(ebb_request *r) {
  request_record *rec = enter(r);
  CHECK(!rec->seen.headers_complete);
  rec->seen.headers_complete = 1;
  CHECK(r->number_of_headers == rec->seen.last_field_index + 1);
  rec->seen.number_of_headers = r->number_of_headers;
  rec->seen.content_length = r->content_length;
  maybe_close(rec, close_in_headers_complete);
}

void on_body(ebb_request *r, const char *at, size_t length) {
  request_record *rec = enter(r);
  CHECK(rec->seen.headers_complete);
  CHECK(length > 0);
  rec->seen.body.append(at, length);
  CHECK(rec->seen.body.size() <= rec->seen.content_length || !rec->seen.content_length);
  maybe_close(rec, close_in_body);
}

// The request is forgotten by the layer before this runs; the program frees it here.
void on_complete(ebb_request *r) {
  request_record *rec = record_of(r);
  session *s = rec->s;
  CHECK(s->closes == 0);
  CHECK(!s->program_closed);
  CHECK(!s->stopped);
  CHECK(rec == s->live);
  CHECK(s->connection->request == nullptr);
  CHECK(rec->seen.headers_complete);
  rec->seen.complete = 1;
  rec->seen.method = r->method;
  rec->seen.version_major = r->version_major;
  rec->seen.version_minor = r->version_minor;
  rec->seen.keep_alive = r->keep_alive;
  s->requests.push_back(rec->seen);
  s->live = nullptr;
  bool here = rec->number == s->b.close_request;
  delete rec;
  if (here && s->b.stop_reading) {
    s->stopped = true;
    ebb_connection_stop_reading(s->connection);
  }
  if (here && s->b.close_at == close_in_complete)
    program_close(s);
}

ebb_request *new_request(ebb_connection *c) {
  session *s = static_cast<session *>(c->data);
  CHECK(s->closes == 0);
  CHECK(!s->program_closed);
  CHECK(!s->stopped);
  // The previous request must have completed: its record would be lost.
  CHECK(s->live == nullptr);
  unsigned number = s->requests_begun++;
  if (s->b.close_at == refuse_requests)
    return nullptr;
  request_record *rec = new request_record{};
  ebb_request_init(&rec->request);
  rec->request.data = rec;
  rec->s = s;
  rec->number = number;
  rec->request.on_uri = on_uri;
  rec->request.on_path = on_path;
  rec->request.on_query_string = on_query;
  rec->request.on_fragment = on_fragment;
  rec->request.on_header_field = on_header_field;
  rec->request.on_header_value = on_header_value;
  rec->request.on_headers_complete = on_headers_complete;
  rec->request.on_body = on_body;
  rec->request.on_complete = on_complete;
  s->live = rec;
  return &rec->request;
}

// Frees the connection record as the program does, so any later use of it is caught.
void on_close(ebb_connection *c) {
  session *s = static_cast<session *>(c->data);
  CHECK(s->closes == 0);
  s->closes++;
  CHECK(!c->open);
  if (s->live) {
    CHECK(c->request == &s->live->request);
    s->requests.push_back(s->live->seen);
    delete s->live;
    s->live = nullptr;
  } else {
    CHECK(c->request == nullptr);
  }
  delete c;
  s->connection = nullptr;
}

int on_timeout(ebb_connection *c) {
  session *s = static_cast<session *>(c->data);
  CHECK(s->closes == 0);
  CHECK(!s->program_closed);
  if (s->b.close_on_timeout)
    program_close(s);
  return s->b.keep_on_timeout;
}

// Runs the loop until the layer has read everything and finished any close.
void pump(session *s) {
  for (int pass = 0; pass < 10000; ++pass) {
    ev_run(the_loop(), EVRUN_NOWAIT);
    if (s->closes)
      return;
    int pending = 0;
    CHECK(ioctl(s->connection->fd, FIONREAD, &pending) == 0);
    bool reads = ev_is_active(&s->connection->read_watcher);
    CHECK(reads || !pending || s->stopped || ev_is_active(&s->connection->goodbye_watcher));
    if ((pending == 0 || !reads) && !ev_is_active(&s->connection->goodbye_watcher))
      return;
  }
  fuzz_fail("the loop never went idle");
}

void send_all(session *s, const uint8_t *data, size_t size) {
  while (size > 0 && !s->closes) {
    ssize_t n = send(s->client_fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    }
    pump(s);
  }
}

std::vector<summary> run(const behaviour &b, const uint8_t *data, size_t size, size_t split) {
  session s;
  s.b = b;
  ebb_server_init(&s.server, the_loop());
  int fds[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  s.client_fd = fds[1];
  s.connection = new ebb_connection;
  ebb_connection_init(s.connection);
  s.connection->new_request = new_request;
  s.connection->on_close = on_close;
  s.connection->on_timeout = on_timeout;
  s.connection->data = &s;
  struct sockaddr_in peer = {};
  ebb_connection_start(s.connection, &s.server, &peer, fds[0]);

  send_all(&s, data, split);
  if (b.head_deadline_between && !s.closes) {
    bool deadline_set = ev_is_active(&s.connection->head_watcher);
    if (!s.requests.empty() || (s.live && s.live->seen.headers_complete) || s.stopped)
      CHECK(!deadline_set);
    if (deadline_set) {
      ev_feed_event(the_loop(), &s.connection->head_watcher, EV_TIMER);
      pump(&s);
      CHECK(s.closes == 1);
    }
  }
  if (b.timeout_between && !s.closes && ev_is_active(&s.connection->timeout_watcher)) {
    ev_feed_event(the_loop(), &s.connection->timeout_watcher, EV_TIMER);
    pump(&s);
  }
  send_all(&s, data + split, size - split);

  if (!s.closes && b.client_eof) {
    shutdown(s.client_fd, SHUT_WR);
    pump(&s);
    // A program that stopped reading writes on until it closes.
    CHECK(s.closes == (s.stopped ? 0 : 1));
  }
  if (!s.closes) {
    program_close(&s);
    pump(&s);
  }
  CHECK(s.closes == 1);
  close(s.client_fd);

  for (const summary &r : s.requests) {
    // The target's pieces, split by the first '?' or '#'.
    size_t q = r.uri.find_first_of("?#");
    std::string path = r.uri.substr(0, q), query, fragment;
    if (q != std::string::npos) {
      size_t h = r.uri.find('#', q);
      if (r.uri[q] == '?')
        query = r.uri.substr(q + 1, h == std::string::npos ? h : h - q - 1);
      if (h != std::string::npos)
        fragment = r.uri.substr(h + 1);
    }
    // An unfinished request may stop anywhere in its target.
    if (r.headers_complete) {
      CHECK(r.path == path);
      CHECK(r.query == query);
      CHECK(r.fragment == fragment);
    } else {
      CHECK(path.starts_with(r.path) && query.starts_with(r.query) && fragment.starts_with(r.fragment));
    }
  }
  return s.requests;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4)
    return 0;
  behaviour b;
  b.close_at = static_cast<close_point>(data[0] & 7);
  b.timeout_between = data[0] & 8;
  b.keep_on_timeout = data[0] & 16;
  b.client_eof = data[0] & 32;
  b.close_on_timeout = data[0] & 64;
  b.stop_reading = data[0] & 128;
  b.close_request = data[1] & 3;
  b.head_deadline_between = data[1] & 4;
  size_t body = size - 4;
  size_t split = static_cast<size_t>(data[2] | data[3] << 8) % (body + 1);
  const uint8_t *bytes = data + 4;

  std::vector<summary> split_run = run(b, bytes, body, split);
  // The timeouts have no place in a single write; without them the split must not matter.
  if (!b.timeout_between && !b.head_deadline_between && split != 0 && split != body) {
    std::vector<summary> whole_run = run(b, bytes, body, body);
    // An unfinished request shows the pieces that arrived before the close or
    // the parse error, and pieces follow the reads: compare only that it was there.
    for (std::vector<summary> *v : {&split_run, &whole_run})
      if (!v->empty() && !v->back().complete)
        v->back() = summary{};
    if (whole_run != split_run) {
      for (const auto *v : {&split_run, &whole_run}) {
        fprintf(stderr, "%s:\n", v == &split_run ? "split" : "whole");
        for (const summary &r : *v)
          fprintf(stderr, "  uri [%s] headers %d complete %d head %zu body %zu\n", r.uri.c_str(), r.number_of_headers,
                  r.complete, r.head_bytes, r.body.size());
      }
      fuzz_fail("the outcome depends on where the bytes were split");
    }
  }
  return 0;
}
