// From llhttp's events to the request record: the request target split into
// path, query and fragment, numbered header pieces, body pieces, and the
// method, version and keep-alive at the end of the head.
#include <cstring>

#include "ebb_internal.h"

namespace {

enum { url_path, url_query, url_fragment };

struct method_name {
  llhttp_method_t llhttp;
  int ebb;
};

constexpr method_name method_table[] = {
    {HTTP_COPY, EBB_COPY},         {HTTP_DELETE, EBB_DELETE},     {HTTP_GET, EBB_GET},
    {HTTP_HEAD, EBB_HEAD},         {HTTP_LOCK, EBB_LOCK},         {HTTP_MKCOL, EBB_MKCOL},
    {HTTP_MOVE, EBB_MOVE},         {HTTP_OPTIONS, EBB_OPTIONS},   {HTTP_POST, EBB_POST},
    {HTTP_PROPFIND, EBB_PROPFIND}, {HTTP_PROPPATCH, EBB_PROPPATCH}, {HTTP_PUT, EBB_PUT},
    {HTTP_TRACE, EBB_TRACE},       {HTTP_UNLOCK, EBB_UNLOCK},
};

int method_of(uint8_t method) {
  for (const method_name &m : method_table)
    if (m.llhttp == method)
      return m.ebb;
  return EBB_OTHER;
}

ebb_connection *connection_of(llhttp_t *parser) { return static_cast<ebb_connection *>(parser->data); }

// A connection that is closing or has stopped reading gets no further callbacks.
bool hears(const ebb_connection *c) { return c->reading && !ebb_connection_closing(c); }

// The request to report to, or NULL when there is none or the connection
// hears no more.
ebb_request *request_of(llhttp_t *parser) {
  ebb_connection *c = connection_of(parser);
  return hears(c) ? c->request : nullptr;
}

// After a program callback: stop parsing when it closed the connection or
// stopped reading.
int go_on(llhttp_t *parser) { return hears(connection_of(parser)) ? 0 : -1; }

void fill_request(llhttp_t *parser, ebb_request *r) {
  r->method = method_of(llhttp_get_method(parser));
  r->version_major = llhttp_get_http_major(parser);
  r->version_minor = llhttp_get_http_minor(parser);
  r->keep_alive = llhttp_should_keep_alive(parser);
}

int on_message_begin(llhttp_t *parser) {
  ebb_connection *c = connection_of(parser);
  c->header_index = -1;
  c->new_header = 1;
  c->url_state = url_path;
  c->request = c->new_request ? c->new_request(c) : nullptr;
  return go_on(parser);
}

void report(ebb_request *r, ebb_element_cb cb, const char *at, size_t length) {
  if (cb && length > 0)
    cb(r, at, length);
}

// The target may arrive in pieces; url_state remembers where the last one ended.
int on_url(llhttp_t *parser, const char *at, size_t length) {
  ebb_request *r = request_of(parser);
  if (!r)
    return 0;
  ebb_connection *c = connection_of(parser);
  if (r->on_uri)
    r->on_uri(r, at, length);
  const char *p = at;
  const char *end = at + length;
  while (p < end && !ebb_connection_closing(c)) {
    const char *stop = end;
    if (c->url_state == url_path) {
      const char *q = static_cast<const char *>(memchr(p, '?', end - p));
      const char *h = static_cast<const char *>(memchr(p, '#', end - p));
      stop = (q && (!h || q < h)) ? q : (h ? h : end);
      report(r, r->on_path, p, stop - p);
    } else if (c->url_state == url_query) {
      const char *h = static_cast<const char *>(memchr(p, '#', end - p));
      stop = h ? h : end;
      report(r, r->on_query_string, p, stop - p);
    } else {
      report(r, r->on_fragment, p, end - p);
    }
    if (stop < end)
      c->url_state = *stop == '?' ? url_query : url_fragment;
    p = stop < end ? stop + 1 : end;
  }
  return go_on(parser);
}

int on_header_field(llhttp_t *parser, const char *at, size_t length) {
  ebb_request *r = request_of(parser);
  if (!r)
    return 0;
  ebb_connection *c = connection_of(parser);
  if (c->new_header) {
    c->header_index++;
    c->new_header = 0;
  }
  if (r->on_header_field)
    r->on_header_field(r, at, length, c->header_index);
  return go_on(parser);
}

int on_header_value(llhttp_t *parser, const char *at, size_t length) {
  ebb_request *r = request_of(parser);
  if (!r)
    return 0;
  if (r->on_header_value && length > 0)
    r->on_header_value(r, at, length, connection_of(parser)->header_index);
  return go_on(parser);
}

// Counted here rather than by value pieces: an empty value has none.
int on_header_value_complete(llhttp_t *parser) {
  connection_of(parser)->new_header = 1;
  return 0;
}

// Pauses so that the connection knows where the head ends (its size bound).
int on_headers_complete(llhttp_t *parser) {
  ebb_connection *c = connection_of(parser);
  c->in_head = 0;
  ebb_connection_head_done(c);
  ebb_request *r = request_of(parser);
  if (r) {
    fill_request(parser, r);
    r->number_of_headers = c->header_index + 1;
    r->content_length = (parser->flags & F_CONTENT_LENGTH) ? parser->content_length : 0;
    if (r->on_headers_complete)
      r->on_headers_complete(r);
  }
  return hears(c) ? HPE_PAUSED : -1;
}

int on_body(llhttp_t *parser, const char *at, size_t length) {
  ebb_request *r = request_of(parser);
  if (!r)
    return 0;
  report(r, r->on_body, at, length);
  return go_on(parser);
}

// The program frees the request in on_complete: it is forgotten first.
int on_message_complete(llhttp_t *parser) {
  ebb_connection *c = connection_of(parser);
  c->in_head = 1;
  ebb_connection_done_waiting(c);
  ebb_request *r = request_of(parser);
  c->request = nullptr;
  if (r) {
    fill_request(parser, r);
    if (r->on_complete)
      r->on_complete(r);
  }
  return hears(c) ? HPE_PAUSED : -1;
}

constexpr llhttp_settings_t make_settings() {
  llhttp_settings_t s{};
  s.on_message_begin = on_message_begin;
  s.on_url = on_url;
  s.on_header_field = on_header_field;
  s.on_header_value = on_header_value;
  s.on_header_value_complete = on_header_value_complete;
  s.on_headers_complete = on_headers_complete;
  s.on_body = on_body;
  s.on_message_complete = on_message_complete;
  return s;
}

}  // namespace

const llhttp_settings_t ebb_request_settings = make_settings();

void ebb_request_init(ebb_request *request) {
  *request = ebb_request{};
  request->method = EBB_OTHER;
}
