// Sending one message file.
#include "spooler/send/send_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/msgfiles/lists.h"
#include "spooler/msgfiles/pickup.h"
#include "spooler/send/send_part.h"
#include "spooler/send/send_progress.h"
#include "spooler/state/handler_state.h"
#include "foundation/files.h"
#include "spooler/send/send_result.h"
#include "spooler/send/voice_call.h"

namespace {

// Takes the next file of the modem's queues, locked. 1 when one was found.
int pick_queued_file(char *path)
{
    device_settings_record &dev = current_device();
    char directory[4096];
    for (int i = 0, found; (found = modem_queue_dir(dev.queues, i, directory)) >= 0; i++) {
        if (found && pick_spool_file(dev.trust_spool, directory, path, 1))
            return 1;
        if (terminate)
            break;
    }
    path[0] = 0;
    return 0;
}

// Refuses the file with the text in shared_text.
void refuse_text(send_request &request, const char *reason)
{
    write_log_text(5, 0, shared_text);
    alarm_text(5, shared_text);
    copy_text(request.fail_reason, sizeof(request.fail_reason), reason);
    request.result = SEND_FILE_REFUSED;
}

void refuse(send_request &request, const char *log_format, const char *reason)
{
    format_shared_text(log_format, request.path);
    refuse_text(request, reason);
}

// Appends the multipart progress note to the info file; 1 when written.
int note_multipart_progress(int part, int parts)
{
    char note[128];
    snprintf(note, sizeof(note), "sending a multipart message, now part %i of %i.", part, parts);
    // Appended without following a link, so the name cannot point the note elsewhere.
    unique_fd fd(sys_open_append_own(global_settings.infofile, 0644));
    if (!fd) {
        write_log(2, 0, "Infofile %s cannot be written.", global_settings.infofile);
        write_log(3, 0, "%s", sys_error());
        return 0;
    }
    write_log(2, 0, "Currently %s", note);
    std::string line = std::string(note) + "\n";
    return sys_write_full(fd.get(), line.data(), line.size()) == 0;
}

// The handler's receive loop (receivesms), registered by the handler.
int (*part_receiver)(int *quick, int only_one) = nullptr;

int receive_before_send_applies()
{
    device_settings_record &dev = current_device();
    if (dev.incoming == 0)
        return 0;
    if (dev.receive_before_send == 1)
        return 1;
    return dev.receive_before_send == -1 && global_settings.receive_before_send == 1;
}

part_request part_request_of(send_request &request, int n, int parts, int quick)
{
    const outgoing_header &h = request.header;
    part_request part;
    part.from = h.from[0] ? h.from : current_device().number;
    part.to = h.to;
    part.pdu_lines = &request.pdu_lines;
    part.text = request.part_buffer;
    part.text_length = request.part_length;
    submit_options &o = part.submit;
    o.alphabet = h.alphabet;
    o.with_udh = h.with_udh;
    o.udh_data = h.udh_data;
    o.flash = h.flash;
    o.smsc = h.smsc;
    o.report = h.report;
    o.validity = h.validity;
    o.replace = h.replace_msg;
    o.system_message = h.system_message;
    o.to_type = h.to_toa;
    o.message_reference = h.message_reference;
    o.reject_duplicates = h.reject_duplicates;
    o.reply_path = h.reply_path;
    o.message_class = h.message_class;
    o.dcs = h.dcs;
    o.ping = h.ping;
    part.quick = quick;
    part.part = n;
    part.parts = parts;
    part.retries = h.retries;
    part.text_is_pdu = h.text_is_pdu;
    return part;
}

// Parts that went out again after a restart because their answer was lost.
int possible_duplicates = 0;

// What a stop left of the file: 1 when it stays queued for the restart.
int stopped_by(int code)
{
    return code == SEND_PART_TERMINATING || code == SEND_PART_UNANSWERED ||
           (code == SEND_PART_NOT_READY && terminate);
}

// Takes up the record of an earlier run of this file, or starts a new one.
void start_progress(send_request &request, const part_plan &plan, send_progress &progress)
{
    if (load_send_progress(request.path, progress) && progress.parts == plan.parts) {
        handler_state.concatenation_reference = progress.concatenation_reference;
        int done = 0;
        for (int a : progress.accepted)
            done += a;
        write_log(5, 0, "Resuming %s: %i of %i parts were accepted before the restart", request.path, done,
                  plan.parts);
        if (progress.pending >= 0 && !progress.accepted[(size_t)progress.pending]) {
            possible_duplicates++;
            write_log(4, 0,
                      "Part %i/%i of %s goes again: its answer was lost when the engine stopped "
                      "(possible duplicates: %i)",
                      progress.pending + 1, plan.parts, request.path, possible_duplicates);
        }
        return;
    }
    progress = send_progress();
    progress.parts = plan.parts;
    progress.concatenation_reference = handler_state.concatenation_reference;
    progress.accepted.assign((size_t)plan.parts, 0);
    progress.references.assign((size_t)plan.parts, "");
}

struct pending_part {
    send_request *request;
    send_progress *progress;
    int n;
};

// The PDU is about to go: from here on a lost answer may mean a second copy,
// so it goes only once the record says so.
int mark_pending(void *context)
{
    pending_part &p = *static_cast<pending_part *>(context);
    int was = p.progress->pending;
    if (was == p.n)
        return 1;
    p.progress->pending = p.n;
    if (save_send_progress(p.request->path, *p.progress))
        return 1;
    p.progress->pending = was;
    return 0;
}

// Takes a part's send into the file's request and record; 0 when the file's sending ends here.
int take_part_result(send_request &request, const part_plan &plan, send_progress &progress, int n,
                     const part_result &sent, int *quick)
{
    if (sent.to[0])
        copy_text(request.header.to, sizeof(request.header.to), sent.to);
    copy_text(request.error_text, sizeof(request.error_text), sent.error_text);
    int r = sent.code;
    if (r == SEND_PART_UNRECORDED) {
        // Unchanged in its queue (the record said why): tried again on a later pass.
        request.result = SEND_FILE_STOPPED;
        return 0;
    }
    if (r == SEND_PART_BAD_PDU) {
        // The part itself is unusable: refuse the file, the modem is fine.
        refuse(request, "The file %s has a part that no PDU can carry", "Cannot build the PDU");
        return 0;
    }
    if (stopped_by(r)) {
        *quick = 0;
        request.result = SEND_FILE_STOPPED;
        if (r == SEND_PART_UNANSWERED) {
            // The record keeps the part pending: the restart counts it if it goes twice.
            write_log(4, 0,
                      "Part %i/%i of %s had no answer before the stop; it goes again after the restart",
                      n + 1, plan.parts, request.path);
            return 0;
        }
        if (progress.pending >= 0 || n > 0) {
            progress.pending = -1;
            save_send_progress(request.path, progress);
        }
        if (n > 0)
            write_log(5, 0, "Stopped before part %i/%i of %s; the rest goes after the restart", n + 1,
                      plan.parts, request.path);
        return 0;
    }
    if (r != SEND_PART_SENT) {
        *quick = 0;
        request.result = SEND_FILE_MODEM_FAILED;
        const char *reason = r == SEND_PART_NOT_READY ? "Modem initialization failed"
                             : request.error_text[0]  ? request.error_text
                                                      : "Unknown";
        copy_text(request.fail_reason, sizeof(request.fail_reason), reason);
        return 0;
    }
    progress.pending = -1;
    progress.accepted[(size_t)n] = 1;
    progress.references[(size_t)n] = sent.reference;
    save_send_progress(request.path, progress);
    return 1;
}

void send_parts(send_request &request, part_plan &plan, int *quick, int *send_failures)
{
    device_settings_record &dev = current_device();
    outgoing_header &h = request.header;
    int noted = 0;
    send_progress &progress = *request.progress;
    std::optional<stop_hold_guard> hold;   // from the first accepted part on
    if (!h.voicecall)
        start_progress(request, plan, progress);

    request.send_start_time = time(nullptr);
    for (int n = 0; n < plan.parts; n++) {
        if (!h.voicecall && progress.accepted[(size_t)n]) {
            // Accepted before a restart: only its reference is taken up.
            store_message_reference(request.message_ids, sizeof(request.message_ids),
                                    progress.references[(size_t)n].c_str(), dev.messageids);
            request.result = SEND_FILE_SENT;
            continue;
        }
        if (stop_due()) {
            // Nothing of this part has gone: the file waits for the restart.
            request.result = SEND_FILE_STOPPED;
            if (request.message_ids[0] || n > 0)
                write_log(5, 0, "Stopped before part %i/%i of %s; the rest goes after the restart", n + 1,
                          plan.parts, request.path);
            return;
        }
        build_part(request, plan, n);

        if (part_receiver && receive_before_send_applies())
            part_receiver(quick, 1);

        if (n == 0 && h.voicecall) {
            make_voice_call(request);
            return;
        }

        if (n == 0 && h.alphabet == 1 && plan.parts >= 2 && request.own_udh) {
            if (!add_concatenation_to_own_udh(request, plan)) {
                refuse(request, "The file %s has incorrect first byte of UDH.",
                       "Incorrect first byte of UDH");
                return;
            }
        }

        part_request part = part_request_of(request, n, plan.parts, *quick);
        pending_part going{&request, &progress, n};
        part.pdu_going = mark_pending;
        part.pdu_going_context = &going;
        part_result sent = send_part(part, request.message_ids, sizeof(request.message_ids));
        if (!take_part_result(request, plan, progress, n, sent, quick))
            return;

        *quick = 1;
        request.result = SEND_FILE_SENT;
        *send_failures = 0;
        if (n < plan.parts - 1) {
            // A stop request does not cut a message short: the rest goes within the grace.
            if (!hold)
                hold.emplace();
            if (part_receiver && dev.incoming == 2)
                part_receiver(quick, 0);
            if (terminate && !noted && global_settings.infofile[0])
                noted = note_multipart_progress(n + 1, plan.parts);
        }
    }
}

void block_after_failures(int *send_failures)
{
    ++*send_failures;
    if (global_settings.blockafter <= 0 || *send_failures < global_settings.blockafter)
        return;
    log_alarm(2, "Fatal error: sending failed %i times. Blocking %i sec.", global_settings.blockafter,
              global_settings.blocktime);
    device_stats[process_id].block_count++;
    device_stats[process_id].status = 'b';
    sleep_seconds(global_settings.blocktime);
    *send_failures = 0;
}

}   // namespace

void set_part_receiver(int (*receive)(int *quick, int only_one))
{
    part_receiver = receive;
}

int check_send_request(send_request &request)
{
    device_settings_record &dev = current_device();
    outgoing_header &h = request.header;
    if (!h.to[0])
        refuse(request, "No destination in file %s", "No destination");
    // The lists again: what is sent is what was checked, though the file may have
    // been rewritten since its check, or put into the queue without one.
    else if (in_blacklist(h.to)) {
        format_shared_text("Destination %s in file %s is blacklisted", h.to, request.path);
        refuse_text(request, "Destination is blacklisted");
    } else if (!in_whitelist(h.to, nullptr)) {
        format_shared_text("Destination %s in file %s is not whitelisted", h.to, request.path);
        refuse_text(request, "Destination is not whitelisted");
    } else if (h.text_is_pdu && strcmp(h.to, dev.text_is_pdu_key) != 0)
        refuse(request, "Invalid key (To) for text_is_pdu in file %s", "Invalid key (To) for text_is_pdu");
    else if (h.alphabet >= 4)
        refuse(request, "Invalid alphabet in file %s", "Invalid alphabet");
    else if (h.to_toa == -2)
        refuse(request, "Invalid number type in file %s", "Invalid number type");
    else if (h.message_reference < 0 || h.message_reference > 255)
        refuse(request, "Invalid message reference in file %s", "Invalid message reference");
    else if (h.language == -1 || h.language_ext == -1)
        refuse(request, "Invalid language/language_ext in file %s", "Invalid language/language_ext");
    else if (h.include_error[0]) {
        // A file put straight into a queue meets this check here only.
        refuse(request, "Included file refused in file %s", h.include_error);
    } else
        return 1;
    return 0;
}

void merge_send_options(send_request &request)
{
    device_settings_record &dev = current_device();
    outgoing_header &h = request.header;
    if (h.ping) {
        h.report = 1;
        h.autosplit = 0;
    } else if (dev.report == -2) {
        h.report = 0;
    }
    if (h.report == -1)
        h.report = dev.report;
    if (h.reply_path == -1)
        h.reply_path = dev.reply_path;
    if (h.with_udh == -1)
        h.with_udh = (h.alphabet == 1 || h.udh_data[0]) && !h.system_message ? 1 : 0;
    request.own_udh = h.with_udh;
    if (h.udh_data[0])
        h.with_udh = 1;
    if (h.autosplit == -1)
        h.autosplit = global_settings.autosplit;
    if (h.text_is_pdu) {
        h.alphabet = 1;
        h.hex = 0;
        h.autosplit = 0;
        request.own_udh = 0;
        h.with_udh = 0;
        h.udh_data[0] = 0;
    }
    if (h.udh_data[0] && h.autosplit != 0 && h.alphabet != 1)
        h.autosplit = 0;   // a text with its own header is never split
}

int send_one_file(int *quick, int *send_failures)
{
    device_settings_record &dev = current_device();
    // Large buffers: one record per process, not on the stack.
    static send_request request;
    send_progress progress;
    request.progress = &progress;
    part_plan plan;
    memset(&plan, 0, sizeof(plan));

    if (!pick_queued_file(request.path)) {
        flush_trouble_log();
        return SEND_FILE_NONE;
    }

    outgoing_header &h = request.header;
    h.replace_msg = 0;
    request.message_ids[0] = 0;
    request.result_text[0] = 0;
    request.read_error_text[0] = 0;
    request.fail_reason[0] = 0;
    request.error_text[0] = 0;
    request.text_length = 0;
    request.part_length = 0;
    request.own_udh = 0;
    request.result = 0;
    request.conversion_notes = nullptr;
    request.preview_text = nullptr;
    request.pdu_lines = nullptr;
    request.send_start_time = time(nullptr);
    h.language = -2;
    h.language_ext = -2;
    request.macros[0] = 0;
    // One read of the file serves the header and the body.
    static message_snapshot snapshot;
    take_message_snapshot(request.path, &snapshot);
    request.snapshot = &snapshot;
    read_outgoing_header(&snapshot, &h, request.macros);
    if (!dev.smsc[0] && !dev.smsc_pdu)
        h.smsc[0] = 0;

    if (check_send_request(request)) {
        merge_send_options(request);
        prepare_message_text(request, plan);
        if (request.result == 0 && plan.parts > 0) {
            write_log(6, 0, "I have to send %i short message for %s", plan.parts, request.path);
            if (plan.parts >= 2) {
                h.replace_msg = 0;
                if (h.message_reference != 0) {
                    format_shared_text("Message reference works properly with single part only, file %s",
                                       request.path);
                    write_log_text(3, 0, shared_text);
                    alarm_text(3, shared_text);
                }
            }
            send_parts(request, plan, quick, send_failures);
        } else if (request.result == 0) {
            // Preparation gave no part without saying why: never report it as sent.
            request.result = SEND_FILE_REFUSED;
            if (!request.fail_reason[0])
                copy_text(request.fail_reason, sizeof(request.fail_reason), "No text");
        }
    }

    int result = request.result;
    if (result == SEND_FILE_STOPPED) {
        // Unchanged and unlocked in its queue: the restart takes it up where it stopped.
        if (unlock_file(request.path) < 0)
            write_log(3, 1, "Cannot unlock %s", request.path);
        result = SEND_FILE_NONE;
    } else {
        finish_message_file(request);
        remove_send_progress(request.path);
    }
    if (result == SEND_FILE_MODEM_FAILED)
        block_after_failures(send_failures);

    request.snapshot = nullptr;
    request.progress = nullptr;
    free(request.pdu_lines);
    request.pdu_lines = nullptr;
    free(request.preview_text);
    request.preview_text = nullptr;
    free(request.conversion_notes);
    request.conversion_notes = nullptr;
    flush_trouble_log();
    return result;
}
