// The connection table: growth, refusals and walks that change the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "conns.h"

size_t opt_httpd_verbose = 0;

namespace {

// Creates a table on construction and deletes it when the test ends, so a failed ASSERT that
// returns early still frees the table.
struct table_guard {
  ebb_conns *t = ebb_conns_create();
  ~table_guard() { ebb_conns_delete(t); }
};

// Value-initialises the connection so every field but fd is zero; the table places a connection
// only by its fd.
ebb_connection make_conn(int fd) {
  ebb_connection c{};
  c.fd = fd;
  return c;
}

// An empty table has size 0: get of fd 0 reports ENOENT (in range of no slot), while fd -1 is
// rejected outright with EINVAL.
TEST(ConnsTable, NewTableIsEmpty) {
  table_guard g;
  EXPECT_EQ(g.t->size, 0u);
  EXPECT_EQ(g.t->count, 0);
  errno = 0;
  EXPECT_EQ(ebb_conns_get(g.t, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(ebb_conns_get(g.t, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Static because the lambda must capture nothing to convert to the plain function pointer that
  // ebb_conns_foreach takes.
  static int calls;
  calls = 0;
  ebb_conns_foreach(g.t, [](ebb_connection *) { calls++; });
  EXPECT_EQ(calls, 0);
}

// Adding fd 5 grows size to fd + 1 = 6 with slots 0 to 4 empty; fd 3 fits below that size, so size
// stays 6, and deletes never shrink it.
TEST(ConnsTable, GrowsToTheDescriptorAndNoFurther) {
  table_guard g;
  ebb_connection c5 = make_conn(5), c3 = make_conn(3);
  ASSERT_EQ(ebb_conns_add(g.t, &c5), 0);
  EXPECT_EQ(g.t->size, 6u);
  EXPECT_EQ(g.t->count, 1);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(ebb_conns_get(g.t, i), nullptr) << i;
  EXPECT_EQ(ebb_conns_get(g.t, 5), &c5);
  ASSERT_EQ(ebb_conns_add(g.t, &c3), 0);
  EXPECT_EQ(g.t->size, 6u);
  EXPECT_EQ(g.t->count, 2);

  ASSERT_EQ(ebb_conns_del(g.t, &c5), 0);
  ASSERT_EQ(ebb_conns_del(g.t, &c3), 0);
  EXPECT_EQ(g.t->count, 0);
  EXPECT_EQ(g.t->size, 6u);
}

// After adding fd 4 the size is 5. Every refusal below returns -1 with its errno and leaves count
// 1, size 5 and slot 4 untouched; fd 9 is past the size and fd 2 is an empty slot, so both deletes
// give ENOENT rather than growing the table.
TEST(ConnsTable, RefusalsLeaveTheTableAsItWas) {
  table_guard g;
  ebb_connection first = make_conn(4), same_fd = make_conn(4), negative = make_conn(-1);
  ebb_connection beyond = make_conn(9), empty_slot = make_conn(2);
  ASSERT_EQ(ebb_conns_add(g.t, &first), 0);

  struct {
    const char *what;
    int (*op)(ebb_conns *, ebb_connection *);
    ebb_connection *conn;
    int err;
  } cases[] = {
      {"add occupied", ebb_conns_add, &same_fd, EEXIST},
      {"add fd -1", ebb_conns_add, &negative, EINVAL},
      {"add NULL", ebb_conns_add, nullptr, EINVAL},
      {"del fd -1", ebb_conns_del, &negative, EINVAL},
      {"del NULL", ebb_conns_del, nullptr, EINVAL},
      {"del beyond size", ebb_conns_del, &beyond, ENOENT},
      {"del empty slot", ebb_conns_del, &empty_slot, ENOENT},
  };
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(c.op(g.t, c.conn), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(g.t->count, 1) << c.what;
    EXPECT_EQ(g.t->size, 5u) << c.what;
    EXPECT_EQ(ebb_conns_get(g.t, 4), &first) << c.what;
  }
}

// The walk goes on when its callback removes or adds connections.
struct walk_state {
  // Arrays are indexed by the fd being visited; 16 entries cover every fd this test uses, up to
  // 12.
  ebb_conns *t;
  std::vector<int> visited;
  ebb_connection *remove_on[16];
  ebb_connection *add_on[16];
};
// Global because the callback gets only the connection, so it has no other way to reach the test's
// state.
walk_state *walk;

void walk_fn(ebb_connection *c) {
  walk->visited.push_back(c->fd);
  if (ebb_connection *r = walk->remove_on[c->fd])
    ebb_conns_del(walk->t, r);
  if (ebb_connection *a = walk->add_on[c->fd])
    ebb_conns_add(walk->t, a);
}

// With fds 1, 3, 4 and 6: visiting 1 removes itself, visiting 3 removes 4 so 4 is never visited,
// and visiting 6 adds 12, growing size to 13, and 12 is then visited; count is 4 - 2 + 1 = 3.
TEST(ConnsTable, WalkSurvivesChangesMadeByItsCallback) {
  table_guard g;
  ebb_connection c1 = make_conn(1), c3 = make_conn(3), c4 = make_conn(4), c6 = make_conn(6),
                 c12 = make_conn(12);
  for (ebb_connection *c : {&c1, &c3, &c4, &c6})
    ASSERT_EQ(ebb_conns_add(g.t, c), 0);
  // Aggregate initialisation zeroes both arrays, so fds without an action hold null.
  walk_state w{g.t, {}, {}, {}};
  w.remove_on[1] = &c1;   // itself
  w.remove_on[3] = &c4;   // a later one
  w.add_on[6] = &c12;     // beyond the old size
  walk = &w;
  ebb_conns_foreach(g.t, walk_fn);
  EXPECT_EQ(w.visited, (std::vector<int>{1, 3, 6, 12}));
  EXPECT_EQ(g.t->count, 3);
  EXPECT_EQ(g.t->size, 13u);
}

// A new conn_data has both flags clear, and both delete functions return without effect on null.
TEST(ConnData, StartsClearAndNullIsAccepted) {
  conn_data *d = conn_data_create();
  EXPECT_EQ(d->got_key_frame, 0);
  EXPECT_EQ(d->started, 0);
  conn_data_delete(d);
  conn_data_delete(nullptr);
  ebb_conns_delete(nullptr);
}

}  // namespace
