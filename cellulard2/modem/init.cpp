// The modem initialisation dialogue (readiness, echo, error codes, SIM PIN,
// init strings, identities, registration, PDU mode, service centre) and the
// registration wait. Commands are the standard ones of TS 27.005 and 27.007.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "modem/port.h"

namespace {

// Set once this process has seen the modem registered.
int ever_registered = 0;
// A PIN the SIM refused is never sent again: three refusals would block the SIM.
char refused_pin[sizeof(device_settings_record::pin)] = "";

// One set-up command answered by OK or ERROR.
answer_outcome ask(const char *command, char *answer, int size, timeout_class timeout = TIMEOUT_DEFAULT)
{
    return modem_exchange(command, answer, size, timeout, OK_OR_ERROR).outcome;
}

// Answer without line breaks, for log lines.
const char *flat(char *answer)
{
    replace_line_breaks(answer, ' ');
    return trim_spaces(answer);
}

// Logs and raises the alarm that the modem refused a step of the set-up.
void not_accepted(const char *what, char *answer)
{
    log_alarm(3, "Modem did not accept %s: %s", what, answer[0] ? flat(answer) : "no answer");
}

int modem_answers()
{
    char answer[500];
    for (int attempt = 0; attempt < 3 && !terminate; attempt++) {
        answer_outcome outcome = ask("AT\r", answer, sizeof answer);
        if (outcome == ANSWER_OK)
            return 1;
        if (terminate)
            break;
        // The modem may still wait for the end of a message text.
        if (outcome != ANSWER_ERROR && ask("\x1A\r", answer, sizeof answer) == ANSWER_OK)
            return 1;
    }
    if (terminate)
        return 0;
    const char *explanation = gsm_error_text(answer);
    log_alarm(3, "Modem is not ready to answer commands%s%s", explanation[0] ? ", " : "", explanation);
    return 0;
}

int pin_is_plausible(const char *pin)
{
    size_t len = strlen(pin);
    return len >= 4 && len <= 8 && strspn(pin, "0123456789") == len;
}

void sim_trouble(int severity, const char *format, const char *detail)
{
    format_shared_text(format, current_device().name, detail);
    write_log_text(3, 1, shared_text);
    alarm_text(severity, shared_text);
}

answer_outcome ask_sim(char *answer, int size)
{
    return modem_exchange("AT+CPIN?\r", answer, size, TIMEOUT_ASKPIN, "(\\+CPIN:.*OK)|(ERROR)").outcome;
}

// MODEM_READY, MODEM_NOT_READY (no answer), MODEM_INIT_FAILED (the SIM cannot be
// used) or MODEM_TERMINATING.
int unlock_sim()
{
    device_settings_record &dev = current_device();
    char answer[500];
    ask_sim(answer, sizeof answer);
    if (strstr(answer, "READY"))
        return MODEM_READY;
    if (!answer[0])
        return MODEM_NOT_READY;
    if (strstr(answer, "SIM PUK")) {
        sim_trouble(2, "The SIM of %s is blocked and needs its PUK, which is not entered automatically (%s).",
                    flat(answer));
        return MODEM_INIT_FAILED;
    }
    if (!strstr(answer, "SIM PIN") || strstr(answer, "SIM PIN2")) {
        sim_trouble(3, "The SIM of %s is not ready: %s", flat(answer));
        return MODEM_INIT_FAILED;
    }
    if (!dev.pin[0]) {
        sim_trouble(2, "The SIM of %s needs a PIN, but no pin is configured%s.", "");
        return MODEM_INIT_FAILED;
    }
    if (!pin_is_plausible(dev.pin)) {
        sim_trouble(2, "The pin setting of %s is not 4 to 8 digits%s; it is not sent.", "");
        return MODEM_INIT_FAILED;
    }
    if (refused_pin[0] && strcmp(refused_pin, dev.pin) == 0) {
        sim_trouble(2,
                    "The SIM of %s refused the configured PIN before%s; it is not sent again. Check the "
                    "pin setting.",
                    "");
        return MODEM_INIT_FAILED;
    }
    char command[64];
    snprintf(command, sizeof command, "AT+CPIN=\"%s\"\r", dev.pin);
    if (ask(command, answer, sizeof answer, TIMEOUT_ASKPIN) == ANSWER_ERROR) {
        copy_text(refused_pin, sizeof refused_pin, dev.pin);
        sim_trouble(2, "The SIM of %s refused the PIN: %s", flat(answer));
        return MODEM_INIT_FAILED;
    }
    write_log(5, 0, "PIN entered");
    if (dev.pinsleeptime > 0 && sleep_seconds(dev.pinsleeptime))
        return MODEM_TERMINATING;
    ask_sim(answer, sizeof answer);
    if (strstr(answer, "READY"))
        return MODEM_READY;
    sim_trouble(3, "The SIM of %s is not ready after the PIN: %s", flat(answer));
    return MODEM_INIT_FAILED;
}

int send_init_string(const char *init)
{
    if (!init[0])
        return 1;
    char command[4100];
    size_t len = copy_text(command, sizeof command - 1, init);
    if (len >= sizeof command - 2)
        len = sizeof command - 2;
    if (len && command[len - 1] != '\r') {
        command[len] = '\r';
        command[len + 1] = '\0';
    }
    char answer[500];
    if (ask(command, answer, sizeof answer) == ANSWER_OK)
        return 1;
    not_accepted(("the init string " + std::string(init)).c_str(), answer);
    return 0;
}

// Fills an identity text once: the digits of the answer, or ERROR.
void read_identity(char *field, size_t size, const char *command)
{
    if (field[0])
        return;
    char answer[100];
    answer_outcome outcome = ask(command, answer, sizeof answer);
    if (modem_handle < 0)
        return;   // the line went away: no verdict on the identity yet
    const char *p = answer;
    while (*p && !isdigit(static_cast<unsigned char>(*p)))
        p++;
    size_t digits = strspn(p, "0123456789");
    if (outcome == ANSWER_ERROR || !digits || digits >= size) {
        copy_text(field, size, "ERROR");
        return;
    }
    memcpy(field, p, digits);
    field[digits] = '\0';
}

int smsc_is_plausible(const char *number)
{
    const char *digits = number[0] == '+' ? number + 1 : number;
    size_t len = strlen(digits);
    return len >= 1 && len <= 20 && strspn(digits, "0123456789") == len;
}

unsigned dialogue_line = 0;

// 1 while the port opened for this dialogue is still the one in use.
int line_kept()
{
    if (modem_handle >= 0 && modem_port_openings == dialogue_line)
        return 1;
    log_alarm(3, "Lost the modem during its initialization; it starts over next time.");
    return 0;
}

int initialize_steps(const char *smsc);

int initialize_modem(const char *smsc)
{
    if (terminate)
        return MODEM_TERMINATING;
    write_log(6, 0, "Initializing modem");
    if (!ensure_modem_open())
        return MODEM_NOT_READY;
    dialogue_line = modem_port_openings;
    int result = initialize_steps(smsc);
    if (result != MODEM_READY && result != MODEM_TERMINATING && !line_kept())
        return MODEM_NOT_READY;
    return result;
}

int initialize_steps(const char *smsc)
{
    device_settings_record &dev = current_device();
    if (dev.needs_wakeup_at) {
        char discard[500] = "";
        modem_exchange("AT\r", nullptr, 0, TIMEOUT_DEFAULT, nullptr);
        sleep_until_usec(time_usec() + 100000);
        read_until_timeout(discard, sizeof discard, 2);
    }
    if (!modem_answers())
        return terminate ? MODEM_TERMINATING : MODEM_NOT_READY;

    char answer[500];
    if (ask("ATE0\r", answer, sizeof answer) != ANSWER_OK) {
        not_accepted("ATE0", answer);
        return terminate ? MODEM_TERMINATING : MODEM_INIT_FAILED;
    }
    answer_outcome cmee = ask("AT+CMEE=1\r", answer, sizeof answer);
    if (!line_kept())
        return MODEM_NOT_READY;
    if (cmee != ANSWER_OK)
        write_log(5, 0, "Modem does not give numeric error codes (AT+CMEE=1: %s)", flat(answer));
    if (dev.phonecalls == 2) {
        // Caller identification works only when the modem presents the calling line.
        if (ask("AT+CLIP=1\r", answer, sizeof answer) != ANSWER_OK)
            write_log(4, 0, "Modem did not switch caller identification on (AT+CLIP=1: %s)", flat(answer));
    }
    if (terminate)
        return MODEM_TERMINATING;

    int sim = unlock_sim();
    if (sim)
        return terminate ? MODEM_TERMINATING : sim;
    if (!send_init_string(dev.init) || !send_init_string(dev.init2))
        return terminate ? MODEM_TERMINATING : MODEM_INIT_FAILED;

    read_identity(modem_link_state.imsi, sizeof modem_link_state.imsi, "AT+CIMI\r");
    read_identity(modem_link_state.imei, sizeof modem_link_state.imei, "AT+CGSN\r");
    if (terminate)
        return MODEM_TERMINATING;
    if (!line_kept())
        return MODEM_NOT_READY;

    if (network_checked()) {
        int polls = wait_registration(1, 30);
        if (polls == REGISTRATION_TERMINATING)
            return MODEM_TERMINATING;
        if (polls == REGISTRATION_MISSING)
            return MODEM_NO_NETWORK;   // logged and alarmed by the wait
    }

    if (ask("AT+CMGF=0\r", answer, sizeof answer) != ANSWER_OK) {
        not_accepted("PDU mode (AT+CMGF=0)", answer);
        return terminate ? MODEM_TERMINATING : MODEM_NO_PDU_MODE;
    }

    const char *number = smsc && smsc[0] ? smsc : dev.smsc;
    if (number[0] && !dev.smsc_pdu) {
        // The number lands inside a quoted AT argument: only digits may go there.
        if (!smsc_is_plausible(number)) {
            log_alarm(3, "Invalid service centre number \"%s\": only digits and a leading + are allowed",
                      number);
            return MODEM_SMSC_FAILED;
        }
        char command[64];
        snprintf(command, sizeof command, "AT+CSCA=\"%s%s\"\r", number[0] == '+' ? "" : "+", number);
        if (ask(command, answer, sizeof answer) != ANSWER_OK) {
            not_accepted(("the service centre " + std::string(number)).c_str(), answer);
            return terminate ? MODEM_TERMINATING : MODEM_SMSC_FAILED;
        }
    }
    if (terminate)
        return MODEM_TERMINATING;
    if (!line_kept())
        return MODEM_NOT_READY;
    write_log(6, 0, "Modem is initialized");
    return MODEM_READY;
}

const char *registration_text(int state)
{
    switch (state) {
    case 0: return "not registered, not searching";
    case 2: return "not registered, searching";
    case 3: return "registration denied";
    case 4: return "unknown";
    default: return "no answer";
    }
}

// Registration state of a query answer ("+CREG: n,stat[,...]"), -1 when none.
// Unsolicited lines ("+CREG: stat" or "+CREG: stat,\"lac\",...") are passed over.
int registration_state(const char *answer)
{
    for (const char *p = strstr(answer, "+CREG:"); p; p = strstr(p + 6, "+CREG:")) {
        const char *q = p + 6;
        while (*q == ' ')
            q++;
        if (!isdigit(static_cast<unsigned char>(*q)))
            continue;
        q += strspn(q, "0123456789");
        if (*q != ',')
            continue;
        q++;
        while (*q == ' ')
            q++;
        if (isdigit(static_cast<unsigned char>(*q)))
            return atoi(q);
    }
    return -1;
}

}   // namespace

int initialize_modem_sending(const char *smsc)
{
    if (current_device().modem_disabled) {
        write_log(7, 0, "initialize_modem_sending");
        return MODEM_READY;
    }
    return initialize_modem(smsc);
}

int initialize_modem_receiving()
{
    if (current_device().modem_disabled) {
        write_log(7, 0, "initialize_modem_receiving");
        return MODEM_READY;
    }
    return initialize_modem(nullptr);
}

void forget_modem_history()
{
    ever_registered = 0;
    refused_pin[0] = '\0';
    forget_modem_link_state();
}

modem_link_state_record modem_link_state;

bool identity_known(const char *text)
{
    return !strstr(text, "ERROR");
}

void forget_modem_identity()
{
    modem_link_state.imsi[0] = 0;
    modem_link_state.imei[0] = 0;
}

void forget_modem_link_state()
{
    modem_link_state = modem_link_state_record();
}

bool network_checked()
{
    return current_device().check_network && !modem_link_state.no_registration_query;
}

int wait_registration(int pause, int polls)
{
    device_settings_record &dev = current_device();
    int denied = 0;
    // A stop ends the wait only in a pause: a poll under way, or a first one
    // asked for while the stop is held, is answered first.
    for (int poll_number = 1; poll_number <= polls; poll_number++) {
        char answer[256];
        answer_outcome outcome =
            modem_exchange("AT+CREG?\r", answer, sizeof answer, TIMEOUT_DEFAULT, "(\\+CREG:.*OK)|(ERROR)")
                .outcome;
        if (outcome == ANSWER_ERROR && !strstr(answer, "+CREG:") && !strstr(answer, "+CME ERROR")) {
            write_log(5, 0,
                      "Modem does not support the registration query, not checking the network from now on.");
            modem_link_state.no_registration_query = 1;
            return poll_number;
        }
        int state = registration_state(answer);
        if (state == 1 || state == 5) {
            if (poll_number > 1 || !ever_registered)
                write_log(6, 0, "Modem is registered to the network%s", state == 5 ? " (roaming)" : "");
            ever_registered = 1;
            return poll_number;
        }
        if (state == 3 && ++denied >= 3 && !ever_registered) {
            log_alarm(2, "Modem %s: the network denied the registration three times. Stopping.", dev.name);
            abnormal_termination(0);
        }
        if (poll_number < polls) {
            write_log(6, 0, "Modem is not registered (%s), waiting %i sec. before retrying",
                      registration_text(state), pause);
            if (sleep_seconds(pause))
                return REGISTRATION_TERMINATING;
        }
    }
    log_alarm(3, "Modem %s is not registered to the network", dev.name);
    return REGISTRATION_MISSING;
}
