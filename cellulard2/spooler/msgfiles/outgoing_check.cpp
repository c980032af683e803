#include "spooler/msgfiles/outgoing_check.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/hooks/hooks.h"
#include "spooler/msgfiles/language.h"
#include "spooler/msgfiles/lists.h"
#include "spooler/msgfiles/outgoing_read.h"
#include "spooler/msgfiles/pickup.h"
#include "spooler/msgfiles/result_headers.h"

enum { CHECK_PATH_SIZE = 4096 };

// A refusal: logged at level 5 with the same text to the alarm hook.
static void refusal_notice(const char *text)
{
    write_log_text(5, 0, text);
    alarm_text(5, text);
}

void refuse_outgoing_file(const char *path, const char *reason)
{
    struct stat st;
    int too_small = sys_stat(path, &st) == 0 && st.st_size < 8;

    char removal[REMOVAL_LIST_SIZE];
    result_header_removal_list(removal, sizeof removal);
    std::string block;
    if (reason && reason[0] && !header_left_out(HDR_FAIL_REASON)) {
        block += written_name(HDR_FAIL_REASON);
        block += ' ';
        block += reason;
        block += '\n';
    }
    if (!header_left_out(HDR_FAILED)) {
        char when[81];
        make_datetime_string(when, sizeof when, nullptr, nullptr, nullptr);
        block += written_name(HDR_FAILED);
        block += ' ';
        block += when;
        block += '\n';
    }
    rewrite_header(path, removal, nullptr, "%s", block.c_str());
    failed_message_count++;

    char new_path[CHECK_PATH_SIZE] = "";
    char copy_path[CHECK_PATH_SIZE] = "";
    int moved = 0;
    if (global_settings.failed[0] && !too_small) {
        move_options options = spool_move_options("quorad");
        if (global_settings.failed_copy[0])
            (void)copy_file_locked(path, global_settings.failed_copy, options, copy_path, sizeof copy_path);
        // A file that stays stops the engine below.
        (void)move_file_locked(path, global_settings.failed, options, new_path, sizeof new_path);
        stop_if_file_remains("Cannot move", path, "to", global_settings.failed);
        moved = 1;
    }
    if (global_settings.eventhandler[0]) {
        const char *file = path;
        if (copy_path[0] && global_settings.eventhandler_use_copy)
            file = copy_path;
        else if (moved && new_path[0])
            file = new_path;
        std::string line = failed_event_command(global_settings.eventhandler, file);
        if (line.empty())
            write_log(3, 1, "Command line too long, eventhandler not run for %s", file);
        else
            run_hook_with_alert(line.c_str(), "eventhandler");
    }
    if (!moved) {
        sys_unlink_quietly(path);   // stop_if_file_remains judges the outcome
        stop_if_file_remains("Cannot delete", path, "", "");
        write_log(6, 0, "Deleted file %s", path);
    }
}

// Statuses of a check handler that did not really run: -1, or a death by a
// signal (run_external's 128 + n, or the shell's own 128 + n).
static int checkhandler_broken(int status)
{
    return status < 0 || status > 128;
}

int check_outgoing_file()
{
    char path[CHECK_PATH_SIZE];
    if (!pick_spool_file(global_settings.trust_outgoing, global_settings.outgoing, path, 0))
        return 0;

    int handler = run_checkhandler(path);
    if (handler == CHECKHANDLER_REJECTED) {
        refusal_notice(format_shared_text("SMS file %s rejected by checkhandler", path));
        refuse_outgoing_file(path, "Rejected by checkhandler");
        return 1;
    }
    if (handler == CHECKHANDLER_SPOOLED) {
        write_log(5, 0, "SMS file %s spooled by checkhandler", path);
        sys_unlink_quietly(path);   // stop_if_file_remains judges the outcome
        stop_if_file_remains("Cannot delete", path, "", "");
        return 1;
    }
    if (checkhandler_broken(handler)) {
        // A broken check handler must not let every file pass unchecked.
        log_alarm(3, "SMS file %s refused: checkhandler did not run properly (result %i)", path, handler);
        refuse_outgoing_file(path, "Checkhandler failed");
        return 1;
    }

    static outgoing_header header;
    static char text[BODY_BUFFER_SIZE];
    static message_snapshot snapshot;
    int length = 0;
    header.replace_msg = 0;
    take_message_snapshot(path, &snapshot);
    read_outgoing_header(&snapshot, &header, nullptr);
    read_message_body(&snapshot, 0, text, &length, nullptr, nullptr);

    const char *to = header.to;
    char directory[CHECK_PATH_SIZE] = "";
    const char *reason = nullptr;
    long long body_size = 0;
    if (header.include_error[0]) {
        format_shared_text("%s in file %s", header.include_error, path);
        reason = header.include_error;
    } else if (!to[0]) {
        format_shared_text("No destination in file %s", path);
        reason = "No destination";
    } else if (in_blacklist(to)) {
        format_shared_text("Destination %s in file %s is blacklisted", to, path);
        reason = "Destination is blacklisted";
    } else if (!in_whitelist(to, header.queue_name)) {
        format_shared_text("Destination %s in file %s is not whitelisted", to, path);
        reason = "Destination is not whitelisted";
    } else if (header.alphabet >= 4) {
        format_shared_text("Invalid alphabet in file %s", path);
        reason = "Invalid alphabet";
    } else if (header.queue_name[0] && get_queue_dir(header.queue_name, directory) == -1) {
        format_shared_text("Wrong provider queue %s in file %s", header.queue_name, path);
        reason = "Wrong provider queue";
    } else if (!header.queue_name[0] && get_queue_dir(to, directory) == -1) {
        format_shared_text("Destination number %s in file %s does not match any provider", to, path);
        reason = "Destination number does not match any provider";
    } else if (length == 0) {
        format_shared_text("The file %s has no text or data", path);
        reason = "No text or data";
    } else if (!header.hex && (body_size = message_body_size(&snapshot)) > BODY_BUFFER_SIZE - 1) {
        // No message holds more: the text would be cut unseen, and a huge file is
        // refused before anything reads it whole.
        format_shared_text("The file %s has too long text: %lld bytes (at most %i)", path, body_size,
                           BODY_BUFFER_SIZE - 1);
        reason = "Too long text";
    } else if (header.to_toa == -2) {
        format_shared_text("Invalid number type in file %s", path);
        reason = "Invalid number type";
    }
    if (reason) {
        refusal_notice(shared_text);
        refuse_outgoing_file(path, reason);
        return 1;
    }

    const char *shown_to = header.text_is_pdu ? "somewhere (has PDU)" : to;
    char new_path[CHECK_PATH_SIZE] = "";
    // The file stays in outgoing on a held lock, so this move may wait for the name.
    move_options options = spool_move_options("");
    options.leave_if_locked = 1;
    move_result moved;
    if (move_file_locked(path, directory, options, new_path, sizeof new_path, &moved) < 0 &&
        moved.lock_not_taken) {
        // Someone holds the destination: the file stays here for a later pass.
        log_alarm(2, "Conflict with .LOCK file in the spooler: %s %s", path, directory);
        return 0;
    }
    const char *target = global_settings.keep_filename ? directory : new_path;
    char action[256];
    snprintf(action, sizeof action, "SMS To: %s. Cannot move", shown_to);
    stop_if_file_remains(action, path, "to", target);
    write_log(5, 0, "SMS To: %s. Moved file %s to %s", shown_to, path, target);
    signal_modem_handlers(SIGCONT);
    return 1;
}
