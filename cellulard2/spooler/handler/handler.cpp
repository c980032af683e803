// Modem handler main loop.
#include "spooler/handler/handler.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/receive/concatenation_purge.h"
#include "spooler/handler/handler_startup.h"
#include "spooler/handler/phonecalls.h"
#include "spooler/receive/receive.h"
#include "spooler/handler/regular_run.h"
#include "spooler/receive/routed_messages.h"
#include "spooler/send/send_file.h"
#include "spooler/handler/sending_limits.h"
#include "spooler/handler/suspend.h"
#include "spooler/state/handler_state.h"
#include "status/status.h"

// Runs the working life of one modem handler as a loop of passes: send, receive, phone call
// entries, timed jobs, suspend check, status, then an idle sleep if the pass found nothing to do.
// A loop_state carries counters, timers and the quick flag from step to step, while signal flags
// such as terminate and sigusr2_received cut steps short. Steps report 0 when the handler must
// stop, and the main loop then simply returns, leaving the closing of the modem to its caller. SIM
// readiness is asked anew before sending and before receiving.
int sim_is_ready()
{
    char answer[500];
    answer[0] = 0;
    // Both the outcome and the text must fit: a SIM waiting for its PIN answers "+CPIN: SIM PIN",
    // which may also be followed by OK.
    return modem_exchange("AT+CPIN?\r", answer, sizeof(answer), TIMEOUT_ASKPIN,
                          "(OK)|(READY)|( PIN)|( PUK)|(ERROR)")
                   .outcome == ANSWER_OK &&
           strstr(answer, "+CPIN: READY");
}

// Returns 0 only when a run was due and modem_regular_run reported 0; a disabled or not yet due
// timer gives 1. With an interval of 300 and a last run at 1000, a call at 1299 does nothing and
// one at 1300 runs.
int regular_run_timer(time_t *last_run)
{
    int interval = current_device().regular_run_interval;
    if (interval <= 0)
        return 1;
    time_t now = mono_seconds();
    // A last run "in the future" means the clock was set back: due now, not after the step.
    if (now < *last_run + interval && now >= *last_run)
        return 1;
    *last_run = now;
    // The time was stored before the run, so the interval counts from start to start, however long
    // the run takes.
    int result = modem_regular_run();
    handle_routed_messages();
    return result ? 1 : 0;
}

void purge_timer(time_t *last_purge)
{
    device_settings_record &dev = current_device();
    int combine = dev.internal_combine;
    // -1 in the device settings means "not set here" and takes the global value; after that only 1
    // lets the purge go on.
    if (combine == -1)
        combine = global_settings.internal_combine;
    if (combine != 1)
        return;
    // Hours and minutes add up to one age: 0 hours and 30 minutes give 30 and purge, 0 and 0
    // switch the purge off.
    if (global_settings.ic_purge_hours * 60 + global_settings.ic_purge_minutes <= 0)
        return;
    time_t now = mono_seconds();
    // Same rule as in regular_run_timer: a last purge later than now counts as due.
    if (now < *last_purge + global_settings.ic_purge_interval && now >= *last_purge)
        return;
    *last_purge = now;
    purge_concatenation_storage();
}

namespace {

// Lives as long as the main loop. idle_pass and sent_in_run start afresh in each pass; the other
// fields carry over.
struct loop_state {
    int quick = 0;
    int send_failures = 0;
    // Stays 1 only while no step found work; it decides whether the pass ends in the idle sleep.
    int idle_pass = 1;
    time_t message_count_start = 0;
    time_t sending_started = 0;
    int sent_in_run = 0;
    time_t last_regular_run = 0;
    time_t last_purge = 0;
};

// Send step of one pass. Returns 0 when the handler must stop.
int handler_send_step(loop_state &s)
{
    device_settings_record &dev = current_device();
    while (!terminate && dev.outgoing) {
        int suspend = check_suspend(1);
        if (suspend == 0)
            return 0;
        if (suspend == 2)
            s.quick = 0;
        // Comes before the limit test, so a counter that is due for clearing does not block this
        // file.
        check_message_count_clear(&s.message_count_start, &handler_state.message_limit_counter);
        // Leaves the step with 1, not 0: a handler at its message limit still receives and runs
        // its timers.
        if (dev.message_limit > 0 && handler_state.message_limit_counter >= dev.message_limit)
            break;
        check_admin_request(&s.quick, &s.send_failures);
        if (!ensure_modem_open())
            return 0;
        // Taken before the first file of the run, so the limit on continuous sending includes the
        // time that file needs.
        if (s.sent_in_run == 0)
            s.sending_started = mono_seconds();

        int result = send_one_file(&s.quick, &s.send_failures);
        // Routed messages are written between files, not only when the sending ends.
        handle_routed_messages();
        if (result > 0) {
            // The counting period starts with its first sent message, so this must be seen before
            // the counter goes up.
            if (handler_state.message_limit_counter == 0)
                s.message_count_start = mono_seconds();
            handler_state.message_limit_counter++;
            s.sent_in_run++;
            check_message_limit_reached(&s.quick, &s.send_failures, handler_state.message_limit_counter);
            // Ends the sending but not the handler: receiving and the timed jobs get their turn,
            // and with idle_pass at 0 the next pass follows without an idle sleep.
            if (sigusr2_received || max_continuous_sending_reached(s.sending_started, s.sent_in_run)) {
                s.quick = 0;
                s.idle_pass = 0;
                break;
            }
        } else if (result != SEND_FILE_REFUSED) {
            // No file waiting, or the modem failed: the send step ends.
            break;
        }

        // Reached after a sent file and after a refused one; both count as work, as more files may
        // be waiting.
        s.idle_pass = 0;
        // With incoming at 2, one file is handled per pass, so receiving comes between any two
        // files.
        if (sigusr2_received || dev.incoming == 2)
            break;
        if (terminate)
            return 0;
        flush_trouble_log();
        if (!regular_run_timer(&s.last_regular_run))
            return 0;
    }
    return 1;
}

// Receive step of one pass. Returns 0 when the handler must stop.
int handler_receive_step(loop_state &s)
{
    int suspend = check_suspend(1);
    if (suspend == 0)
        return 0;
    if (suspend == 2)
        s.quick = 0;
    if (!ensure_modem_open())
        return 0;
    if (sim_is_ready() && receivesms(&s.quick, 0) > 0)
        s.idle_pass = 0;
    flush_trouble_log();
    handle_routed_messages();
    return terminate ? 0 : 1;
}

// Idle sleep at the end of a pass that found nothing to do. 0: stop.
int handler_idle_sleep(loop_state &s)
{
    device_settings_record &dev = current_device();
    int delay = global_settings.delaytime;
    // -1 means that the device has no delay of its own; a 0 is a real value and is kept.
    if (dev.delaytime != -1)
        delay = dev.delaytime;
    if (handler_state.random_start == 1) {
        // Only the first idle sleep (and the first after a suspend) is shortened.
        handler_state.random_start = 0;
        if (delay > 0)
            delay = random_number(delay);
    }
    close_modem(0);
    s.quick = 0;
    if (!log_step_troubled())
        device_stats[process_id].status = 'i';
    // The sleep gets the timer and the same last-run time as the loop, so regular runs that fall
    // into it are not repeated by the next pass.
    return sleep_with_regular_run(delay, regular_run_timer, &s.last_regular_run, dev.regular_run_interval);
}

}   // namespace

void modem_handler_main()
{
    device_settings_record &dev = current_device();
    loop_state s;
    s.message_count_start = mono_seconds();

    handler_state_from_settings(dev);
    update_message_counter(0, dev.name);
    last_command_time = 0;
    handler_state.concatenation_reference = random_number(255);

    settle_handler_settings();
    log_handler_settings(0);
    if (check_suspend(0) == 0)
        return;
    if (!ensure_modem_open())
        return;
    if (!prepare_modem_handler())
        return;
    flush_trouble_log();
    init_status_publisher();

    while (!terminate) {
        s.idle_pass = 1;
        sigcont_received = 0;
        s.sent_in_run = 0;

        if (!ensure_modem_open())
            return;
        // A SIM that is not ready only skips the sending; the rest of the pass still runs.
        if (sim_is_ready()) {
            if (!handler_send_step(s))
                return;
        }
        if (terminate)
            return;

        if (dev.incoming != 0) {
            if (!handler_receive_step(s))
                return;
        }

        read_phonecall_entries();
        if (!regular_run_timer(&s.last_regular_run))
            return;
        purge_timer(&s.last_purge);

        // With kept messages the handler stops after one pass and has the main process stop too.
        if (dev.incoming != 0 && global_settings.keep_messages) {
            write_log(4, 0, "Messages are kept, stopping.");
            close_modem(0);
            sys_kill_quietly(main_process_pid > 0 ? main_process_pid : getppid(), SIGTERM);
            return;
        }

        // Cleared only after the send step has seen it; left set, it would end each later send
        // step after one file.
        sigusr2_received = 0;
        int suspend = check_suspend(1);
        if (suspend == 0)
            return;
        if (suspend == 2) {
            s.quick = 0;
            s.idle_pass = 0;
        }

        publish_modem_status(dev.name);
        handle_routed_messages();

        if (s.idle_pass && !handler_idle_sleep(s))
            return;
        flush_trouble_log();
    }
}
