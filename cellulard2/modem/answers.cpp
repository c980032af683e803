// Reading modem answers: fields, error code texts, signal quality, and the
// masking of secrets in logged commands.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "modem/modem.h"

namespace {

struct code_text {
    int code;
    const char *text;
};

// TS 27.007 section 9.2.
const code_text cme_errors[] = {
    {0, "phone failure"},
    {1, "no connection to phone"},
    {2, "phone-adaptor link reserved"},
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {20, "memory full"},
    {21, "invalid index"},
    {22, "not found"},
    {23, "memory failure"},
    {24, "text string too long"},
    {25, "invalid characters in text string"},
    {26, "dial string too long"},
    {27, "invalid characters in dial string"},
    {30, "no network service"},
    {31, "network timeout"},
    {32, "network not allowed - emergency calls only"},
    {40, "network personalization PIN required"},
    {41, "network personalization PUK required"},
    {42, "network subset personalization PIN required"},
    {43, "network subset personalization PUK required"},
    {44, "service provider personalization PIN required"},
    {45, "service provider personalization PUK required"},
    {46, "corporate personalization PIN required"},
    {47, "corporate personalization PUK required"},
    {48, "hidden key required"},
    {49, "EAP method not supported"},
    {50, "incorrect parameters"},
    {100, "unknown"},
    {103, "illegal MS"},
    {106, "illegal ME"},
    {107, "GPRS services not allowed"},
    {111, "PLMN not allowed"},
    {112, "location area not allowed"},
    {113, "roaming not allowed in this location area"},
    {132, "service option not supported"},
    {133, "requested service option not subscribed"},
    {134, "service option temporarily out of order"},
    {148, "unspecified GPRS error"},
    {149, "PDP authentication failure"},
    {150, "invalid mobile class"},
};

// TS 27.005 section 3.2.5, with the network causes of TS 24.011 and TS 23.040.
const code_text cms_errors[] = {
    {1, "unassigned (unallocated) number"},
    {8, "operator determined barring"},
    {10, "call barred"},
    {21, "short message transfer rejected"},
    {27, "destination out of service"},
    {28, "unidentified subscriber"},
    {29, "facility rejected"},
    {30, "unknown subscriber"},
    {38, "network out of order"},
    {41, "temporary failure"},
    {42, "congestion"},
    {47, "resources unavailable, unspecified"},
    {50, "requested facility not subscribed"},
    {69, "requested facility not implemented"},
    {81, "invalid short message transfer reference value"},
    {95, "invalid message, unspecified"},
    {96, "invalid mandatory information"},
    {97, "message type non-existent or not implemented"},
    {98, "message not compatible with short message protocol state"},
    {99, "information element non-existent or not implemented"},
    {111, "protocol error, unspecified"},
    {127, "interworking, unspecified"},
    {128, "telematic interworking not supported"},
    {129, "short message type 0 not supported"},
    {130, "cannot replace short message"},
    {143, "unspecified TP-PID error"},
    {144, "data coding scheme (alphabet) not supported"},
    {145, "message class not supported"},
    {159, "unspecified TP-DCS error"},
    {160, "command cannot be actioned"},
    {161, "command unsupported"},
    {175, "unspecified TP-Command error"},
    {176, "TPDU not supported"},
    {192, "SC busy"},
    {193, "no SC subscription"},
    {194, "SC system failure"},
    {195, "invalid SME address"},
    {196, "destination SME barred"},
    {197, "SM rejected-duplicate SM"},
    {198, "TP-VPF not supported"},
    {199, "TP-VP not supported"},
    {208, "D0 SIM SMS storage full"},
    {209, "no SMS storage capability in SIM"},
    {210, "error in MS"},
    {211, "memory capacity exceeded"},
    {212, "SIM application toolkit busy"},
    {213, "SIM data download error"},
    {255, "unspecified error cause"},
    {300, "ME failure"},
    {301, "SMS service of ME reserved"},
    {302, "operation not allowed"},
    {303, "operation not supported"},
    {304, "invalid PDU mode parameter"},
    {305, "invalid text mode parameter"},
    {310, "SIM not inserted"},
    {311, "SIM PIN required"},
    {312, "PH-SIM PIN required"},
    {313, "SIM failure"},
    {314, "SIM busy"},
    {315, "SIM wrong"},
    {316, "SIM PUK required"},
    {317, "SIM PIN2 required"},
    {318, "SIM PUK2 required"},
    {320, "memory failure"},
    {321, "invalid memory index"},
    {322, "memory full"},
    {330, "SMSC address unknown"},
    {331, "no network service"},
    {332, "network timeout"},
    {340, "no +CNMA acknowledgement expected"},
    {500, "unknown error"},
};

template <size_t N> const char *lookup(const code_text (&table)[N], int code)
{
    for (const code_text &entry : table)
        if (entry.code == code)
            return entry.text;
    return "";
}

// The code after "+CME ERROR:" / "+CMS ERROR:", or -1 when it is not a number.
int error_code_after(const char *found, size_t prefix_len)
{
    const char *p = found + prefix_len;
    while (*p == ' ')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return -1;
    return atoi(p);
}

const char *signal_word(int rssi)
{
    if (rssi <= 9)
        return "Marginal";
    if (rssi <= 14)
        return "Workable";
    if (rssi <= 19)
        return "Good";
    return "Excellent";
}

const char *ber_text(int ber)
{
    static const char *texts[] = {"less than 0.2 %", "0.2 - 0.4 %", "0.4 - 0.8 %",  "0.8 - 1.6 %",
                                  "1.6 - 3.2 %",     "3.2 - 6.4 %", "6.4 - 12.8 %", "more than 12.8 %"};
    if (ber >= 0 && ber <= 7)
        return texts[ber];
    return "not known or not detectable";
}

}   // namespace

const char *gsm_error_text(const char *answer)
{
    if (!answer)
        return "";
    if (const char *p = strstr(answer, "+CME ERROR:")) {
        int code = error_code_after(p, 11);
        return code < 0 ? "" : lookup(cme_errors, code);
    }
    if (const char *p = strstr(answer, "+CMS ERROR:")) {
        int code = error_code_after(p, 11);
        return code < 0 ? "" : lookup(cms_errors, code);
    }
    return "";
}

answer_outcome final_outcome(const char *answer, int *code)
{
    answer_outcome outcome = ANSWER_SEEN;
    int error_code = -1;
    for (const char *line = answer; *line; line += strspn(line, "\r\n")) {
        size_t n = strcspn(line, "\r\n");
        size_t len = n;
        while (len && line[len - 1] == ' ')
            len--;
        if ((len == 2 && strncmp(line, "OK", 2) == 0) || (len == 5 && strncmp(line, "ERROR", 5) == 0)) {
            outcome = len == 2 ? ANSWER_OK : ANSWER_ERROR;
            error_code = -1;
        } else if (strncmp(line, "+CME ERROR:", 11) == 0 || strncmp(line, "+CMS ERROR:", 11) == 0) {
            outcome = ANSWER_ERROR;
            error_code = error_code_after(line, 11);
        } else if (line[0] == '>') {
            outcome = ANSWER_PROMPT;
            error_code = -1;
        }
        line += n;
    }
    if (code)
        *code = error_code;
    return outcome;
}

void get_answer_field(const char *answer, int n, char *buffer, int size)
{
    if (size <= 0)
        return;
    buffer[0] = '\0';
    if (!answer || n < 1)
        return;
    const char *p = strchr(answer, ':');
    if (!p)
        return;
    p++;
    // Skip to the start of field n; commas inside quotes do not separate.
    int field = 1;
    bool quoted = false;
    while (field < n) {
        if (!*p || *p == '\r' || *p == '\n')
            return;
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            field++;
        p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    int len = 0;
    quoted = false;
    for (; *p && *p != '\r' && *p != '\n'; p++) {
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (*p == ',' && !quoted)
            break;
        if (len >= size - 1) {
            buffer[0] = '\0';   // does not fit
            return;
        }
        buffer[len++] = *p;
    }
    buffer[len] = '\0';
}

void replace_line_breaks(char *text, char c)
{
    if (!text)
        return;
    for (char *p = text; *p; p++)
        if (*p == '\r' || *p == '\n')
            *p = c;
}

void explain_signal_quality(int level, int flag, answer_outcome outcome, const char *answer, int ber_ignore)
{
    if (!answer || !strstr(answer, "+CSQ:") || outcome == ANSWER_ERROR)
        return;
    char field[16];
    get_answer_field(strstr(answer, "+CSQ:"), 1, field, sizeof field);
    if (!field[0])
        return;
    int rssi = atoi(field);
    get_answer_field(strstr(answer, "+CSQ:"), 2, field, sizeof field);
    int ber = field[0] ? atoi(field) : 99;

    if (in_modem_handler()) {
        device_stats[process_id].ssi = rssi;
        device_stats[process_id].ber = ber;
    }
    if (flag)
        return;
    char strength[64];
    if (rssi == 99 || rssi < 0 || rssi > 31)
        copy_text(strength, sizeof strength, "not known or not detectable");
    else if (rssi == 0)
        snprintf(strength, sizeof strength, "-113 dBm or less (%s)", signal_word(rssi));
    else if (rssi == 31)
        snprintf(strength, sizeof strength, "-51 dBm or greater (%s)", signal_word(rssi));
    else
        snprintf(strength, sizeof strength, "%i dBm (%s)", -113 + 2 * rssi, signal_word(rssi));
    if (ber_ignore)
        write_log(level, 0, "Signal Strength Indicator: (%i,%i) %s", rssi, ber, strength);
    else
        write_log(level, 0, "Signal Strength Indicator: (%i,%i) %s, Bit Error Rate: %s", rssi, ber, strength,
                  ber_text(ber));
}

int mask_command_for_log(const char *command, char *out, int size)
{
    if (size <= 0)
        return 0;
    // Commands that carry a PIN, PUK or facility password: keep the name only.
    static const char *secret_commands[] = {"AT+CPIN=", "AT+CPIN2=", "AT+CLCK=", "AT+CPWD="};
    for (const char *name : secret_commands) {
        size_t len = strlen(name);
        if (strncasecmp(command, name, len) == 0) {
            snprintf(out, static_cast<size_t>(size), "%.*s\"****\"", static_cast<int>(len), command);
            return 1;
        }
    }
    copy_text(out, static_cast<size_t>(size), command);
    return 0;
}
