// Short forms for the tests of locked moves and copies.
#pragma once

#include <string>

#include "foundation/files.h"

// The line the spooler's moves add, as it reads with the default header names.
inline std::string original_filename_line(const char *old_name)
{
    return std::string("Original_filename: ") + old_name + "\n";
}

// The options of a locked move or copy, in the order the cases list them.
inline move_options how(int keep_name, int add_original_filename, const char *prefix, int leave_if_locked = 0)
{
    move_options options;
    options.keep_name = keep_name;
    if (add_original_filename)
        options.name_line = original_filename_line;
    options.prefix = prefix;
    options.leave_if_locked = leave_if_locked;
    return options;
}

// What a move or copy came to: 0 placed, 1 the target's lock not taken, 2 another
// failure, 3 placed with the target's lock left behind.
inline int outcome(int result, const move_result &met)
{
    return result == 0 ? (met.lock_stayed ? 3 : 0) : met.lock_not_taken ? 1 : 2;
}
