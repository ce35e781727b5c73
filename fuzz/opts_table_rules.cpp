// Every count rule and table error, a flag row whose callback overwrites the
// flag, and scan formats that the programs' tables do not use.
#include "opts_tables.h"

namespace {

// Zero-initialized, so the defaults kept at initialization are all zero or null.
int flag, number;
unsigned hex;
signed char byte;
unsigned long octal;
double seconds;
char *range, *pair, *exact, *mixed;

// The model expects this to leave rules_flag_value, 9, in flag, over the 7 the row itself stores.
int flag_cb(const opt_rec *row, int, char **) {
  *row->flag_ptr = rules_flag_value;
  return 0;
}

// "late" has min 5 above max 1 and comes last, so any name not matched by an earlier row ends in
// the limit-order error rather than an unknown-option return; "late" itself does too. "bad" has
// params 10, above 9. "scan2" scans with params 2. "num" and "scan2" share one target.
const opt_rec rows[] = {
    {"range", 0, "1..3", OPT_PARAMS_RANGE, 1, 3, nullptr, nullptr, 0, &range, nullptr, nullptr},
    {"pair", 0, "2", OPT_PARAMS_RANGE, 2, 2, nullptr, nullptr, 0, &pair, nullptr, nullptr},
    {"exact", 0, "2", OPT_PARAMS_EXACT, 0, 2, nullptr, nullptr, 0, &exact, nullptr, nullptr},
    {"none", 0, "0", OPT_PARAMS_EXACT, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"flag", 0, "flag", 0, 0, 0, flag_cb, &flag, 7, nullptr, nullptr, nullptr},
    {"Mixed-Case", 0, "text", 1, 0, 0, nullptr, nullptr, 0, &mixed, nullptr, nullptr},
    {"num", 0, "int", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%d", &number},
    {"hex", 0, "unsigned", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%x", &hex},
    {"dsec", 0, "double", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%lf", &seconds},
    {"byte", 0, "signed char", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%hhd", &byte},
    {"oct", 0, "octal", 1, 0, 0, nullptr, nullptr, 0, nullptr, "%lo", &octal},
    {"scan2", 0, "bad scan", 2, 0, 0, nullptr, nullptr, 0, nullptr, "%d", &number},
    {"bad", 0, "bad rule", 10, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"late", 0, "bad limits", 0, 5, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};

// The model finds flag_cb's action by comparing this address with the row's callback.
const fuzz_opts_callback callbacks[] = {
    {flag_cb, FUZZ_OPTS_RULES_FLAG},
    {nullptr, FUZZ_OPTS_CODEC},
};

}  // namespace

const fuzz_opts_table fuzz_opts_under_test = {"rules", rows, callbacks};
