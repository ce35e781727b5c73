// Requests as the layer reports them: elements, methods, pipelining, and the
// requests it refuses by closing.
#include <gtest/gtest.h>

#include <string>

#include "ebb_fixture.h"

using namespace ebb_test;

namespace {

// The target holds a path, a query and a fragment. X-Empty has an empty value, so it should keep
// field index 1 but leave no entry at index 1 in values.
const std::string get_request =
    "GET /video/live?codec=mjpeg&x=1#part HTTP/1.1\r\n"
    "Host: camera\r\n"
    "X-Empty:\r\n"
    "Accept: */*\r\n"
    "\r\n";

// Sends the request in pieces of the given size (0: at once).
void send_in_pieces(client &c, const std::string &bytes, size_t piece) {
  // A piece size of 0 sends the whole buffer with one send call.
  if (piece == 0) {
    ASSERT_TRUE(c.send(bytes));
    return;
  }
  for (size_t i = 0; i < bytes.size(); i += piece) {
    ASSERT_TRUE(c.send(bytes.substr(i, piece)));
    // The 200 microsecond pause makes the server tend to read each piece on its own, so the parser
    // has to join elements across reads.
    usleep(200);  // let the server read them apart
  }
}

}  // namespace

// The parameter is the piece size that is passed to send_in_pieces.
class ebb_get : public ::testing::TestWithParam<size_t> {};

// Whole or byte by byte: the pieces join to the same elements with the same header indices.
TEST_P(ebb_get, reports_every_element) {
  server_fixture f;
  client c(f.port());
  ASSERT_GE(c.fd(), 0);
  send_in_pieces(c, get_request, GetParam());
  ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == 1; }));
  auto guard = f.lock();
  const seen_request &r = f.requests[0];
  EXPECT_EQ(r.method, EBB_GET);
  // This also pins the numeric value of EBB_GET, so renumbering the method constants fails here.
  EXPECT_EQ(r.method, 4);
  EXPECT_EQ(r.uri, "/video/live?codec=mjpeg&x=1#part");
  EXPECT_EQ(r.path, "/video/live");
  EXPECT_EQ(r.query, "codec=mjpeg&x=1");
  EXPECT_EQ(r.fragment, "part");
  EXPECT_EQ(r.fields, (std::map<int, std::string>{{0, "Host"}, {1, "X-Empty"}, {2, "Accept"}}));
  EXPECT_EQ(r.values.at(0), "camera");
  // Count 0 means an empty header value reports no value piece at all.
  EXPECT_EQ(r.values.count(1), 0u);
  EXPECT_EQ(r.values.at(2), "*/*");
  EXPECT_EQ(r.number_of_headers, 3);
  EXPECT_EQ(r.headers_complete, 1);
  EXPECT_EQ(r.complete, 1);
  EXPECT_EQ(r.version_major, 1);
  EXPECT_EQ(r.version_minor, 1);
  EXPECT_EQ(r.keep_alive, 1);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(f.closes, 0);
}

// The sizes are 0 (whole), 1 (byte by byte) and 7. Pieces of 7 split tokens at arbitrary points:
// the first piece is "GET /vi".
INSTANTIATE_TEST_SUITE_P(pieces, ebb_get, ::testing::Values(0, 1, 7));

TEST(ebb_parse, targets_without_query_or_with_fragment_only) {
  struct target_case {
    const char *target, *path, *query, *fragment;
  };
  // A '#' before any '?' makes the rest the fragment, so "/a#b?c" has fragment "b?c". A second '?'
  // stays in the query. "*" is a path with nothing else.
  const target_case cases[] = {
      {"/", "/", "", ""},
      {"/a#b?c", "/a", "", "b?c"},
      {"/a?b?c", "/a", "b?c", ""},
      {"*", "*", "", ""},
  };
  server_fixture f;
  client c(f.port());
  // All four requests go back to back on one connection. The requests are recorded in arrival
  // order, so requests[i] matches cases[i].
  for (const target_case &t : cases)
    ASSERT_TRUE(c.send(std::string("OPTIONS ") + t.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == std::size(cases); }));
  auto guard = f.lock();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(f.requests[i].method, EBB_OPTIONS);
    EXPECT_EQ(f.requests[i].uri, cases[i].target);
    EXPECT_EQ(f.requests[i].path, cases[i].path);
    EXPECT_EQ(f.requests[i].query, cases[i].query);
    EXPECT_EQ(f.requests[i].fragment, cases[i].fragment);
  }
}

TEST(ebb_parse, methods_and_bodies) {
  struct method_case {
    const char *request;
    int method;
    const char *body;
  };
  // Chunked pieces "abc" and "de" must join into "abcde". PATCH has no constant of its own and is
  // reported as EBB_OTHER.
  const method_case cases[] = {
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", EBB_HEAD, ""},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", EBB_POST, "hello"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", EBB_POST, "abcde"},
      {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", EBB_PUT, ""},
      {"DELETE / HTTP/1.1\r\n\r\n", EBB_DELETE, ""},
      {"PATCH / HTTP/1.1\r\n\r\n", EBB_OTHER, ""},
  };
  for (const method_case &m : cases) {
    SCOPED_TRACE(m.request);
    // A fresh server for each case makes requests[0] belong to this case.
    server_fixture f;
    client c(f.port());
    ASSERT_TRUE(c.send(m.request));
    ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == 1; }));
    auto guard = f.lock();
    EXPECT_EQ(f.requests[0].method, m.method);
    EXPECT_EQ(f.requests[0].body, m.body);
  }
}

TEST(ebb_parse, pipelined_requests_complete_in_turn) {
  server_fixture f;
  client c(f.port());
  // The three requests arrive in one send. The second ends after the 2 bytes that its
  // Content-Length gives ("ok"), and the third must start right there.
  ASSERT_TRUE(c.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
                     "POST /second HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"
                     "GET /third HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == 3; }));
  auto guard = f.lock();
  EXPECT_EQ(f.requests[0].path, "/first");
  EXPECT_EQ(f.requests[1].path, "/second");
  EXPECT_EQ(f.requests[1].body, "ok");
  EXPECT_EQ(f.requests[1].method, EBB_POST);
  EXPECT_EQ(f.requests[2].path, "/third");
  EXPECT_EQ(f.requests[2].version_minor, 0);
  // HTTP/1.0 with no Connection header reports keep_alive 0.
  EXPECT_EQ(f.requests[2].keep_alive, 0);
  EXPECT_EQ(f.requests[2].fields.size(), 0u);
  EXPECT_EQ(f.closes, 0);
}

// Refused requests: the connection closes without a byte of response and no
// request completes.
TEST(ebb_parse, malformed_or_oversized_requests_are_closed_without_answer) {
  // A value of EBB_MAX_HEAD bytes is enough on its own to push the head past the bound.
  const std::string huge_value(EBB_MAX_HEAD, 'x');
  const std::string cases[] = {
      "BLAH / HTTP/1.1\r\n\r\n",
      "GET / XTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + huge_value + "\r\n\r\n",
      // Many small headers add up as well.
      [] {
        std::string r = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 1000; i++)
          r += "X-" + std::to_string(i) + ": v\r\n";
        return r + "\r\n";
      }(),
      // A good request first: the bad second one still closes.
      "GET /ok HTTP/1.1\r\n\r\n\x01\x02 nonsense\r\n\r\n",
  };
  for (const std::string &request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    server_fixture f;
    client c(f.port());
    // The result is not asserted, because a refused connection can make the send fail partway.
    c.send(request);  // the server may close before all is sent
    bool closed = false;
    // An empty result together with closed means the server closed without writing any response
    // byte.
    EXPECT_EQ(c.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(f.wait_for([&] { return f.closes == 1; }));
    auto guard = f.lock();
    // Only the well-formed first request of the last case may complete, so any recorded request
    // must be "/ok".
    for (const seen_request &r : f.requests)
      EXPECT_EQ(r.path, "/ok");
  }
}

TEST(ebb_parse, head_just_below_the_bound_is_accepted) {
  server_fixture f;
  client c(f.port());
  std::string head = "GET / HTTP/1.1\r\nX-Big: ";
  // The 4 bytes subtracted are the closing "\r\n\r\n". The 23-byte prefix plus value_size plus 4
  // makes the head exactly EBB_MAX_HEAD, so value_size is EBB_MAX_HEAD - 27.
  const size_t value_size = EBB_MAX_HEAD - head.size() - 4;
  head += std::string(value_size, 'y') + "\r\n\r\n";
  ASSERT_EQ(head.size(), EBB_MAX_HEAD);
  ASSERT_TRUE(c.send(head));
  ASSERT_TRUE(f.wait_for([&] { return f.requests.size() == 1; }));
  auto guard = f.lock();
  // X-Big is the only header, so its value is at index 0.
  EXPECT_EQ(f.requests[0].values[0].size(), value_size);
  EXPECT_EQ(f.closes, 0);
}
