// Send results and file disposition.
#include "spooler/send/send_result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/hooks/hooks.h"
#include "spooler/msgfiles/language.h"
#include "spooler/msgfiles/preview.h"
#include "spooler/msgfiles/result_headers.h"
#include "spooler/send/send_part.h"
#include "spooler/send/send_progress.h"

namespace {

const size_t result_block_size = 8191;

void add_line(std::string &block, header_key key, const char *value)
{
    if (header_left_out(key))
        return;
    block += written_name(key);
    block += ' ';
    block += value;
    block += '\n';
}

// The progress record follows the file through its rewrite: a restart before
// the move must find the sent parts of the rewritten file.
int tie_progress(int fd, void *context)
{
    send_request &request = *static_cast<send_request *>(context);
    return !request.progress || send_progress_add_file(request.path, *request.progress, fd);
}

}   // namespace

std::string build_result_block(const send_request &request, int sent)
{
    device_settings_record &dev = current_device();
    std::string block;
    char now[81];
    make_datetime_string(now, sizeof(now), nullptr, nullptr, nullptr);

    add_line(block, HDR_MODEM, dev.name);
    if (dev.number[0])
        add_line(block, HDR_NUMBER, dev.number);
    if (dev.description[0])
        add_line(block, HDR_DESCRIPTION, dev.description);
    if (sent) {
        add_line(block, HDR_SENT, now);
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%i", (int)(time(nullptr) - request.send_start_time));
        add_line(block, HDR_SENDING_TIME, seconds);
        if (request.header.report > 0 && request.message_ids[0])
            add_line(block, HDR_MESSAGE_ID, request.message_ids);
    }
    if (identity_known(modem_link_state.imsi))
        add_line(block, HDR_IMSI, modem_link_state.imsi);
    if (identity_known(modem_link_state.imei))
        add_line(block, HDR_IMEI, modem_link_state.imei);
    if (sent) {
        if (request.result_text[0]) {
            // Written even when its translation says to leave it out.
            block += written_name(HDR_RESULT);
            block += ' ';
            block += request.result_text;
            block += '\n';
        }
    } else {
        if (request.fail_reason[0])
            add_line(block, HDR_FAIL_REASON, request.fail_reason);
        add_line(block, HDR_FAILED, now);
    }
    if (block.size() > result_block_size)
        block.resize(result_block_size);
    return block;
}

void finish_message_file(send_request &request)
{
    device_settings_record &dev = current_device();
    int sent = request.result >= 0;

    if (!log_step_troubled())
        device_stats[process_id].status = 'i';

    if (request.message_ids[0] && dev.messageids == 3) {
        size_t used = strlen(request.message_ids);
        if (used + 2 < sizeof(request.message_ids))
            strcpy(request.message_ids + used, " .");
    }

    int too_small = 0;
    if (!sent) {
        struct stat st;
        too_small = sys_stat(request.path, &st) == 0 && st.st_size < 8;
    }

    char removal[4096];
    result_header_removal_list(removal, sizeof(removal));
    std::string block = build_result_block(request, sent);

    const char *extra = nullptr;
    int alphabet = request.header.alphabet;
    if (!sent)
        extra = request.pdu_lines;
    else if (global_settings.store_sent_pdu == 3 ||
             (global_settings.store_sent_pdu == 2 && (alphabet == 1 || alphabet == 2)))
        extra = request.pdu_lines;

    const char *directory = sent ? global_settings.sent : global_settings.failed;
    // The move out of the queue syncs its directory, and with it these renames.
    int move_follows = directory[0] && !too_small;
    auto rewrite = [&](const char *list, const char *text, const std::string &lines) {
        rewrite_header_before_move(request.path, list, text, lines, move_follows, tie_progress, &request);
    };
    rewrite(removal, extra, block);
    if (request.conversion_notes && request.conversion_notes[0]) {
        // As extra text the notes are not cut to one result block, and their last
        // line must end, or it would swallow the blank line before the body.
        std::string notes = request.conversion_notes;
        if (notes.back() != '\n')
            notes += '\n';
        rewrite(nullptr, notes.c_str(), "");
    }

    const char *copy_directory = sent ? global_settings.sent_copy : global_settings.failed_copy;
    const char *event = sent ? "SENT" : "FAILED";
    char new_path[4096] = "";
    char copy_path[4096] = "";
    int moved = 0;
    int gone = 0;

    if (move_follows) {
        move_options options = spool_move_options(process_title);
        if (copy_directory[0])
            (void)copy_file_locked(request.path, copy_directory, options, copy_path, sizeof copy_path);
        int r = move_file_locked(request.path, directory, options, new_path, sizeof new_path);
        stop_if_file_remains("Cannot move", request.path, "to", directory);
        if (r == 0) {   // also when only the target's lock stayed
            moved = 1;
            add_filename_preview(new_path, request.preview_text, alphabet);
            write_log(6, 0, "SMS To: %s. Moved file %s to %s", request.header.to, request.path, new_path);
        } else {
            // Someone removed the file under its lock: say so, never claim a move.
            gone = 1;
            write_log(3, 1, "SMS To: %s. File %s disappeared before it was moved to %s", request.header.to,
                      request.path, directory);
        }
    }

    run_eventhandler(moved ? new_path : request.path, copy_path, event, request.message_ids);

    if (!moved && !gone) {
        if (sys_unlink(request.path) != 0)
            write_log(3, 0, "Cannot delete %s: %s", request.path, strerror(errno));
        else
            // The progress journal is removed next: a power cut must not undo the
            // deletion but keep the journal's removal, or the message goes out again.
            sync_dir_of(request.path);
        stop_if_file_remains("Cannot delete", request.path, "", "");
        write_log(6, 0, "Deleted file %s", request.path);
    }

    (void)unlock_file(request.path);
}
