// Case-insensitive name -> value look-up in NULL-terminated tables.
#pragma once

typedef struct name_value {
  const char *name;  // NULL ends the table
  int value;
} name_value;

int name_table_lookup(const name_value *table, const char *name, int *value);
