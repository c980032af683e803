// Test fixture of the configuration reader's tests and of the checks that
// read a configuration first: a fresh directory and a reader of a text.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"

class ConfigReader : public ::testing::Test {
protected:
    test_dir dir;
    std::string errors;

    // Reads a configuration text; the reader's stderr lands in `errors`.
    int read(const std::string &text)
    {
        std::string path = dir.write("quorad.conf", text);
        copy_text(config_file, sizeof config_file, path.c_str());
        set_defaults();
        testing::internal::CaptureStderr();
        int ok = read_config();
        errors = testing::internal::GetCapturedStderr();
        return ok;
    }
};
