// Fixture shared by the outgoing preparation tests: modem slot 0 set up as
// the sender sees it, and a message file read, merged and prepared as the
// sender's loop does.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "spooler/state/handler_state.h"
#include "spooler/msgfiles/msgfiles_test_util.h"
#include "spooler/msgfiles/outgoing_read.h"
#include "spooler/send/send_file.h"
#include "spooler/send/text_prep.h"

class send_prep_test : public temp_dir_test {
protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        process_id = 0;
        set_device_defaults(device_settings[0]);
        strcpy(device_settings[0].name, "LTE1");
        request.reset(new send_request());
    }
    void TearDown() override
    {
        free(request->conversion_notes);
        free(request->preview_text);
        process_id = -1;
        temp_dir_test::TearDown();
    }
    // Writes "msg", reads its header as the sender does, merges and prepares it.
    void prepare(const std::string &headers, const std::string &body)
    {
        std::string file = path("msg");
        write_file(file, "To: 358401234567\n" + headers + "\n" + body);
        send_request &r = *request;
        free(r.conversion_notes);
        free(r.preview_text);
        r = send_request();
        strcpy(r.path, file.c_str());
        r.header.language = r.header.language_ext = -2;
        read_outgoing_header(r.path, 0, &r.header, r.macros);
        merge_send_options(r);
        plan = part_plan();
        prepare_message_text(r, plan);
    }
    std::unique_ptr<send_request> request;
    part_plan plan;
};
