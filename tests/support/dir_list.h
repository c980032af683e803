// Directory listing for tests and benchmarks: what a spool directory holds,
// leaving out hidden entries (temporaries, ".", "..").
#pragma once

#include <string>
#include <vector>

// Names of the entries not starting with '.', in directory order; empty when
// the directory cannot be opened.
std::vector<std::string> visible_names(const std::string &dir);

// Every entry but "." and "..", hidden ones included: what a step left behind.
std::vector<std::string> all_names(const std::string &dir);

// The message files of a spool directory: visible names without the ".LOCK"
// a move puts on its target before the file arrives.
std::vector<std::string> message_names(const std::string &dir);
