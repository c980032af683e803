#include "foundation/run.h"

int run_external(const char *, const char *) { return -1; }
