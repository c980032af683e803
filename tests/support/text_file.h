// Whole-file reads and writes for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

// Text of a whole file, "" when it cannot be read.
std::string read_text_file(const std::string &path);
// Writes (replaces) a file; false on failure.
bool write_text_file(const std::string &path, const std::string &content);
// The file's lines (without line feeds), sorted; none when it cannot be read.
std::vector<std::string> read_sorted_lines(const std::string &path);
