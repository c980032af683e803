// Fixture of the tests of the received-file writer and its storage: modem
// slot 0 (LTE1), a real incoming and report directory in a temporary folder,
// the default language file.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "spooler/spooler_test_support.h"
#include "spooler/msgfiles/language.h"

class ReceiveSpoolTest : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        reset_language();
        incoming = dir + "/incoming";
        report = dir + "/report";
        mkdir(incoming.c_str(), 0755);
        mkdir(report.c_str(), 0755);
        copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
        copy_text(global_settings.report, PATH_TEXT, report.c_str());
        storage = incoming + "/LTE1-concatenated";
    }
    void TearDown() override
    {
        reset_language();
        HandlerTestBase::TearDown();
    }

    // The text of a message file after its header block.
    static std::string body(const std::string &file)
    {
        size_t at = file.find("\n\n");
        return at == std::string::npos ? "" : file.substr(at + 2);
    }

    // The lines of the concatenation storage.
    std::vector<std::string> storage_lines() const
    {
        std::vector<std::string> lines;
        std::string text = read_file(storage);
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos)
                nl = text.size();
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return lines;
    }

    std::string incoming, report, storage;
};
