#include "spooler/hooks/hooks.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/shared_request.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/msgfiles/msgfiles_test_util.h"

// A hook that writes each argument it gets as "[arg]" lines into args.out.
class Hooks : public temp_dir_test {
protected:
    std::string script;
    void SetUp() override
    {
        temp_dir_test::SetUp();
        script = path("hook.sh");
        write_file(
            script,
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.out\"\n");
        chmod(script.c_str(), 0755);
    }
    // Runs a command line through sh -c with the test directory as working directory.
    std::string run_line(const std::string &line)
    {
        sys_unlink_quietly(path("args.out").c_str());
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(99);
            execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
            _exit(98);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
        return read_file(path("args.out"));
    }
    void expect_no_pwned()
    {
        EXPECT_FALSE(file_exists(path("PWNED")));
        EXPECT_FALSE(file_exists("PWNED"));
    }
};

static const char *const hostile[] = {
    "a;touch PWNED",
    "$(touch PWNED)",
    "`touch PWNED`",
    "it's; touch PWNED; '",
    "two  blanks\tand tab",
    "\"quoted\" $HOME \\ back",
    "line\nbreak; touch PWNED",
    "*",
};

TEST_F(Hooks, EveryFieldReachesTheHookAsOneArgument)
{
    for (const char *field : hostile) {
        std::string f = field;
        EXPECT_EQ(run_line(eventhandler_command(script.c_str(), "FAILED", field, field)),
                  "[FAILED]\n[" + f + "]\n[" + f + "]\n")
            << field;
        EXPECT_EQ(run_line(failed_event_command(script.c_str(), field)), "[FAILED]\n[" + f + "]\n");
        EXPECT_EQ(run_line(checkhandler_command(script.c_str(), field)), "[" + f + "]\n");
        EXPECT_EQ(run_line(regular_run_command(script.c_str(), "PRE_RUN", field, field)),
                  "[PRE_RUN]\n[" + f + "]\n[" + f + "]\n");
        EXPECT_EQ(run_line(ussd_handler_command(script.c_str(), field, field, field, field)),
                  "[USSD]\n[" + f + "]\n[" + f + "]\n[" + f + "]\n[" + f + "]\n");
        expect_no_pwned();
    }
}

TEST_F(Hooks, LinesKeepTheirShape)
{
    // Without a message id the hook gets three arguments, as the plain line gave.
    EXPECT_EQ(run_line(eventhandler_command(script.c_str(), "RECEIVED", "/in/f", "")),
              "[RECEIVED]\n[/in/f]\n");
    EXPECT_EQ(eventhandler_command("prog", "RECEIVED", "/in/f", nullptr), "prog 'RECEIVED' '/in/f' ");
    EXPECT_EQ(eventhandler_command("prog", "SENT", "/s/f", "12 13 ."), "prog 'SENT' '/s/f' '12 13 .'");
    EXPECT_EQ(failed_event_command("prog", "/f/x"), "prog FAILED '/f/x'");
    // A USSD command with double quotes arrives unchanged.
    EXPECT_EQ(
        run_line(ussd_handler_command(script.c_str(), "/tmp/q", "LTE1", "GSM", "AT+CUSD=1,\"*100#\",15")),
        "[USSD]\n[/tmp/q]\n[LTE1]\n[GSM]\n[AT+CUSD=1,\"*100#\",15]\n");
    // Start arguments are the operator's shell text: their quotes and words hold.
    EXPECT_EQ(start_script_command("prog", "-a  'b c'"), "prog -a  'b c'");
    EXPECT_EQ(run_line(start_script_command(script.c_str(), "-a  'b c' \"$((1 + 1))\"")),
              "[-a]\n[b c]\n[2]\n");
    EXPECT_EQ(start_script_command("prog", ""), "prog ");
    EXPECT_EQ(run_line(start_script_command(script.c_str(), "")), "");
}

TEST_F(Hooks, OverlongLinesAreNotBuilt)
{
    std::string big(HOOK_LINE_MAX, 'x');
    EXPECT_EQ(eventhandler_command("prog", "SENT", big.c_str(), "1"), "");
    EXPECT_EQ(checkhandler_command("prog", big.c_str()), "");
    std::string ussd(1000, 'u');
    EXPECT_EQ(ussd_handler_command("prog", "/tmp/q", "LTE1", "GSM", ussd.c_str()), "");
    EXPECT_NE(ussd_handler_command("prog", "/tmp/q", "LTE1", "GSM", "*100#"), "");
}

TEST_F(Hooks, FailureCountingAndAlerts)
{
    std::string log = path("log");
    open_log(log.c_str(), 0, 7);
    process_id = -1;
    global_settings.adminmessage_device[0] = 0;
    hook_failure_count = -1;
    struct step {
        const char *command, *kind;
        int status, count;
    } steps[] = {
        {"exit 3", "eventhandler", 3, 1},
        {"exit 3", "eventhandler", 3, 2},
        {"exit 4", "regular_run (mainprocess)", 4, 3},
        {"exit 5", "checkhandler", 5, 3},   // not alerting: the series goes on untouched
        {"true", "eventhandler", 0, 0},
        {"exit 3", "eventhandler", 3, 1},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(run_hook_with_alert(s.command, s.kind), s.status) << s.command;
        EXPECT_EQ(hook_failure_count, s.count) << s.command << " " << s.kind;
    }
    close_log();
    std::string text = read_file(log);
    EXPECT_NE(text.find("ALERT: problem with eventhandler, result 3"), std::string::npos) << text;
    EXPECT_NE(text.find("ALERT (continues, 2): problem with eventhandler, result 3"), std::string::npos);
    EXPECT_NE(text.find("ALERT (continues, 3): problem with regular_run (mainprocess), result 4"),
              std::string::npos);
}

// A modem handler's first failure goes to its administrator through the sender
// the handler registered, with a quick flag of its own; none registered, none sent.
static std::vector<std::pair<int, std::string>> admin_texts;
static void record_admin_text(int *quick, const char *text)
{
    admin_texts.emplace_back(*quick, text);
}

TEST_F(Hooks, AHandlersAlertGoesThroughTheRegisteredSender)
{
    process_id = 0;
    copy_text(device_settings[0].name, sizeof device_settings[0].name, "LTE1");
    copy_text(global_settings.admin_to, sizeof global_settings.admin_to, "358401111111");
    admin_texts.clear();
    set_admin_message_sender(record_admin_text);
    hook_failure_count = -1;
    EXPECT_EQ(run_hook_with_alert("exit 3", "eventhandler"), 3);
    EXPECT_EQ(run_hook_with_alert("exit 3", "eventhandler"), 3);   // continues: not sent again
    set_admin_message_sender(nullptr);
    hook_failure_count = -1;
    EXPECT_EQ(run_hook_with_alert("exit 4", "eventhandler"), 4);
    process_id = -1;
    ASSERT_EQ(admin_texts.size(), 1u);
    EXPECT_EQ(admin_texts[0].first, 0);
    EXPECT_EQ(admin_texts[0].second, "Quorad3: LTE1, problem with eventhandler, result 3");
}

TEST_F(Hooks, MainProcessAlertsReachTheNamedHandlerAndAStuckOneIsWaitedForOnce)
{
    std::string log = path("log");
    open_log(log.c_str(), 0, 7);
    process_id = -1;
    global_settings.admin_to[0] = 0;
    copy_text(global_settings.adminmessage_device, sizeof global_settings.adminmessage_device, "LTE1");
    ASSERT_TRUE(shared_request_init());
    hook_failure_count = -1;

    ASSERT_EQ(run_hook_with_alert("exit 3", "eventhandler"), 3);
    EXPECT_EQ(hook_failure_count, 1);
    EXPECT_STREQ(shared_buffer, "LTE1 Quo3: mainprocess, problem with eventhandler, result 3");

    // A handler process takes it a moment later: the next alert waits only for that.
    pid_t handler = fork();
    if (handler == 0) {
        usleep(300000);
        char out[SHARED_REQUEST_SIZE];
        _exit(shared_request_take("LTE1", out, sizeof out) ? 0 : 1);
    }
    run_hook_with_alert("true", "eventhandler");
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_hook_with_alert("exit 4", "eventhandler"), 4);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int status = -1;
    waitpid(handler, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(hook_failure_count, 1);
    EXPECT_STREQ(shared_buffer, "LTE1 Quo3: mainprocess, problem with eventhandler, result 4");

    // Nobody takes it: one bounded wait and one time-out line; later alerts
    // are not held up by the same stuck request.
    alert_delivery_wait = 1;
    struct {
        const char *command;
        int count;
    } steps[] = {{"true", 0}, {"exit 5", -1}, {"exit 6", -1}, {"exit 7", -1}};
    for (const auto &s : steps) {
        run_hook_with_alert(s.command, "eventhandler");
        EXPECT_EQ(hook_failure_count, s.count) << s.command;
    }
    auto quick = std::chrono::steady_clock::now();
    run_hook_with_alert("exit 8", "eventhandler");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - quick).count(), 0.9);
    // Once it is taken, the next alert is handed on again.
    char out[SHARED_REQUEST_SIZE];
    ASSERT_TRUE(shared_request_take("LTE1", out, sizeof out));
    run_hook_with_alert("exit 9", "eventhandler");
    EXPECT_EQ(hook_failure_count, 1);
    EXPECT_STREQ(shared_buffer, "LTE1 Quo3: mainprocess, problem with eventhandler, result 9");
    alert_delivery_wait = 61;
    global_settings.adminmessage_device[0] = 0;
    shared_request_init();
    close_log();
    std::string text = read_file(log);
    size_t first = text.find("Timeout while trying to deliver alert to LTE1");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Timeout while trying to deliver alert", first + 1), std::string::npos) << text;
}

TEST_F(Hooks, EventHandlerPicksProgramAndCopy)
{
    process_id = 0;
    copy_text(device_settings[0].name, sizeof device_settings[0].name, "LTE1");
    copy_text(device_settings[0].eventhandler, sizeof device_settings[0].eventhandler, script.c_str());
    global_settings.eventhandler_use_copy = 0;
    run_eventhandler("/in/a;touch PWNED", "/copy/a", "RECEIVED", nullptr);
    EXPECT_EQ(read_file(path("args.out")), "[RECEIVED]\n[/in/a;touch PWNED]\n");
    global_settings.eventhandler_use_copy = 1;
    run_eventhandler("/in/a", "/copy/a", "SENT", "7");
    EXPECT_EQ(read_file(path("args.out")), "[SENT]\n[/copy/a]\n[7]\n");
    run_eventhandler("/in/a", "", "FAILED", "");
    EXPECT_EQ(read_file(path("args.out")), "[FAILED]\n[/in/a]\n");
    // Nothing configured: nothing runs.
    sys_unlink_quietly(path("args.out").c_str());
    device_settings[0].eventhandler[0] = 0;
    global_settings.eventhandler[0] = 0;
    run_eventhandler("/in/a", "", "RECEIVED", "");
    EXPECT_FALSE(file_exists(path("args.out")));
    process_id = -1;
    expect_no_pwned();
}

TEST_F(Hooks, CheckHandlerStatus)
{
    global_settings.checkhandler[0] = 0;
    EXPECT_EQ(run_checkhandler("/x"), 0);
    struct row {
        const char *handler;
        int status;
    } rows[] = {{"exit 1;", 1}, {"exit 2;", 2}, {"exit 3;", 3}, {"true", 0}};
    for (const auto &r : rows) {
        copy_text(global_settings.checkhandler, sizeof global_settings.checkhandler, r.handler);
        EXPECT_EQ(run_checkhandler("/x;exit 9"), r.status) << r.handler;
    }
}

TEST_F(Hooks, SignalModemHandlers)
{
    // The children inherit SIGUSR2 blocked, so sigwait takes it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t children[2];
    for (pid_t &c : children) {
        c = fork();
        if (c == 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR2);
            int sig = 0;
            sigwait(&set, &sig);
            _exit(42);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    modem_handler_pid[0] = children[0];
    modem_handler_pid[1] = 0;
    modem_handler_pid[2] = children[1];
    modem_handler_pid[3] = -1;
    signal_modem_handlers(SIGUSR2);
    for (pid_t c : children) {
        int status = 0;
        waitpid(c, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    }
    for (pid_t &p : modem_handler_pid)
        p = 0;
}
