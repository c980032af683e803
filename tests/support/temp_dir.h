// Temporary directories for tests and benchmarks: one fresh directory per
// test, removed with everything in it at the end.
#pragma once

#include <string>

// A new directory /tmp/<prefix>-XXXXXX; "" when it cannot be made.
std::string make_temp_dir(const std::string &prefix);
// Removes the directory and all below it, links not followed; true when it is gone.
bool remove_tree(const std::string &dir);
