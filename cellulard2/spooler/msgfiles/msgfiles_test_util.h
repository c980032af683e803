// Test helpers of the message-file tests: a real temporary directory that is
// removed afterwards, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "spooler/msgfiles/language.h"
#include "support/text_file.h"
#include "support/temp_dir.h"

inline std::string read_file(const std::string &path)
{
    return read_text_file(path);
}
inline void write_file(const std::string &path, const std::string &data)
{
    write_text_file(path, data);
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Each test gets its own directory and default settings.
class temp_dir_test : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = make_temp_dir("cd2-msgfiles");
        ASSERT_FALSE(dir.empty());
        set_defaults();
        reset_language();
    }
    void TearDown() override
    {
        if (!remove_tree(dir))
            ADD_FAILURE() << "cannot remove " << dir;
        reset_language();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string make_dir(const std::string &name) const
    {
        std::string p = path(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
};
