// Case-insensitive look-up in name/value tables.
#include "name_table.h"

#include <strings.h>

// Returns 1 and stores the first matching row's value when value is non-null; returns 0 otherwise,
// including for a null table.
int name_table_lookup(const name_value *table, const char *name, int *value) {
  if (!table)
    return 0;
  for (const name_value *row = table; row->name; ++row) {
    if (strcasecmp(name, row->name) == 0) {
      if (value)
        *value = row->value;
      return 1;
    }
  }
  return 0;
}
