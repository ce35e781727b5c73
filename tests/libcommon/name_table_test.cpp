/*
 * Checks name_table_lookup on a table ended by a null name. Matching ignores case and the first
 * matching row wins. A miss, an empty name or a null table returns 0 and leaves the output alone,
 * and a null output pointer is accepted.
 */
#include "name_table.h"

#include <gtest/gtest.h>

namespace {

// "H264" with 60 comes after "h264" with 6, so a lookup of "H264" giving 6 shows that the earlier
// row takes precedence.
const name_value names[] = {
    {"none", 0}, {"jpeg", 3}, {"mjpeg", 3}, {"h264", 6}, {"H264", 60}, {nullptr, 0},
};

TEST(NameTable, Lookup) {
  struct lookup_case {
    const name_value *table;
    const char *name;
    int found;
    int value;  // -1: left untouched
  };
  const lookup_case cases[] = {
      {names, "jpeg", 1, 3},   {names, "MJPEG", 1, 3}, {names, "h264", 1, 6},
      {names, "H264", 1, 6},   {names, "mpeg4", 0, -1}, {names, "", 0, -1},
      {nullptr, "jpeg", 0, -1},
  };
  for (const auto &c : cases) {
    int value = -1;
    EXPECT_EQ(name_table_lookup(c.table, c.name, &value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  EXPECT_EQ(name_table_lookup(names, "Jpeg", nullptr), 1);
}

}  // namespace
