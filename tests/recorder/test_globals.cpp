// The program defines the verbosity that the frame reader reads.
#include <cstddef>

size_t opt_verbose = 0;
