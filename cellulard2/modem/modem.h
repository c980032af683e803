// The modem link of the current modem handler (device_settings[process_id]):
// owns the modem port (serial tty or TCP "@host:port"), every AT exchange with
// its time-out class and expected answer, the unsolicited output seen on the
// way, the initialisation dialogue and the registration wait.
#pragma once

#include <cstdint>

// Descriptor of the modem port; negative while it is closed.
extern int modem_handle;
// Heap text of routed "+CMT:"/"+CDS:" PDUs, one line each; emptied by the handler.
extern char *saved_routed_messages;
// A modem that floods routed output must not exhaust memory: above this
// many bytes the oldest saved lines are dropped (logged with their PDU).
enum { SAVED_ROUTED_LIMIT = 65536 };
void bound_saved_routed_messages();
// time_usec() when the last command was written; 0 = none yet.
extern int64_t last_command_time;

// Read time-out classes, each a multiple of the modem's read_timeout.
enum timeout_class : int {
    TIMEOUT_ASKPIN,
    TIMEOUT_ATD,
    TIMEOUT_ATH,
    TIMEOUT_CLCC,
    TIMEOUT_CMD,
    TIMEOUT_CMGD,
    TIMEOUT_CMGL,
    TIMEOUT_CMGR,
    TIMEOUT_CMGS,
    TIMEOUT_CPAS,
    TIMEOUT_CPBR,
    TIMEOUT_CPBW,
    TIMEOUT_CPMS,
    TIMEOUT_CUSD,
    TIMEOUT_DEFAULT,
    TIMEOUT_PDU,
    TIMEOUT_START,
    TIMEOUT_STOP,
    TIMEOUT_CLASSES,   // TIMEOUT_CLASSES + n: n times read_timeout (a class given as a number)
};
inline timeout_class timeout_times(int n)
{
    return static_cast<timeout_class>(TIMEOUT_CLASSES + n);
}
// The class of a name ("cmgl") or a decimal number; 0 when there is none of that name.
int timeout_class_named(const char *name, timeout_class *out);

// The expected answer of a command that ends in OK or an error.
inline constexpr char OK_OR_ERROR[] = "(OK)|(ERROR)";

// What an exchange came to, decided once from the answer.
enum answer_outcome {
    ANSWER_OK,       // the last final result code is "OK"
    ANSWER_ERROR,    // "ERROR", "+CME ERROR: n" or "+CMS ERROR: n" (n in error_code)
    ANSWER_PROMPT,   // "> ": the modem waits for the message
    ANSWER_SEEN,     // the expected answer without OK or ERROR (+CUSD:, NO CARRIER, ...)
    ANSWER_SENT,     // written, no answer asked for
    // From here on no answer came.
    ANSWER_TIMEOUT,        // the expected answer did not come in time
    ANSWER_WRITE_FAILED,   // the command could not be written (after errorsleeptime)
    ANSWER_TERMINATING,    // the stop came first; the text holds what arrived
};
struct modem_answer {
    answer_outcome outcome;
    int error_code;   // the +CME/+CMS ERROR number, else -1
    int length;       // of the answer text
};
// Writes command (ending in CR, or a PDU ending in Ctrl-Z) and, with an answer
// buffer, reads until the ERE `expect` matches or the class's time-out passes
// without a new character; the values a caller needs are read from the text
// after the outcome. Side effects: the port is opened when closed (closed when
// lost); the command and the answer are logged; unsolicited output, in the
// answer or arrived since the last exchange, is taken: routed "+CMT:"/"+CDS:"
// PDUs go to saved_routed_messages, a "+CLIP:" caller is hung up and handed to
// the caller_id_handler (phonecalls 2), other unsolicited lines are logged and
// leave the answer; other output since the last exchange is logged as
// unexpected input (or, while that is not detected, starts this answer). An
// error answer gets its code's explanation appended, " (...)", when it fits.
// keep_line_breaks: the answer is logged with its line breaks, whatever log_single_lines says.
modem_answer modem_exchange(const char *command, char *answer, int size, timeout_class timeout,
                            const char *expect, bool keep_line_breaks = false);
// modem_exchange with the class by name: -2 expected answer not seen (or terminating),
// 0 the command could not be written, 1 no answer buffer, else the answer's length.
int put_command(const char *command, char *answer, int size, const char *timeout_class, const char *expect);
// While a voice call runs (on 1) its output is all answer: no routed messages
// are taken from it and no unexpected input is logged.
void set_call_in_progress(int on);
// Bytes of junk (a line longer than any answer, a burst without a line end)
// dropped from the answer of the last exchange.
long answer_discarded_bytes();
// Seconds of the class for the current modem.
int read_timeout_seconds(timeout_class timeout);
void log_read_timeouts(int level);

// Results of the modem initialisation.
enum {
    MODEM_READY = 0,
    MODEM_NOT_READY = 1,     // no answer, or the port was lost
    MODEM_INIT_FAILED = 3,   // a set-up command or the SIM failed
    MODEM_NO_NETWORK = 4,
    MODEM_NO_PDU_MODE = 5,
    MODEM_SMSC_FAILED = 6,   // the service centre number was refused
    MODEM_TERMINATING = 7,
};
// smsc empty or null: the modem's own setting.
int initialize_modem_sending(const char *smsc);
int initialize_modem_receiving();
// Results of wait_registration besides the polls used.
enum { REGISTRATION_MISSING = -1, REGISTRATION_TERMINATING = -2 };
// Polls used, REGISTRATION_MISSING still not registered, REGISTRATION_TERMINATING
// termination during a pause.
int wait_registration(int pause, int polls);
// Forgets what the process learned of its modem (registration seen, a refused PIN,
// the link state): another modem is in the port.
void forget_modem_history();

// What the link learned of its modem while it runs; the modem's settings stay as read.
struct modem_link_state_record {
    // The initialisation's AT+CIMI and AT+CGSN: the digits, or "ERROR" when the modem
    // would not tell; empty until read (then read at the next initialisation).
    char imsi[100] = "";
    char imei[100] = "";
    // The modem does not support AT+CREG?: its network is not checked.
    int no_registration_query = 0;
};
extern modem_link_state_record modem_link_state;
// An identity text that may be written as a header ("ERROR": the modem would not tell).
bool identity_known(const char *text);
// Empties the identity: it is read again at the next initialisation (a suspend may change the SIM).
void forget_modem_identity();
// A refresh set the modem's settings back to defaults and read them again: the link forgets
// what it learned of the modem too.
void forget_modem_link_state();
// check_network, unless the modem turned out not to have the registration query.
bool network_checked();

// 1 when the port is open (opened now if it was closed), 0 when opening failed.
int ensure_modem_open();
// Closes when open and (force or keep_open off); 1 when still open, else 0.
int close_modem(int force);

// Appends what the modem sends to buffer; returns after `count` empty 100 ms
// polls in a row. Returns the text's length.
int read_until_timeout(char *buffer, int size, int count);

// The outcome told by the last final result code (or prompt) among the lines
// of answer, the exchange's own rule; ANSWER_SEEN when there is none. A line
// counts only whole: a phonebook name or a USSD text holding "OK" is no result
// code. code (may be null) gets the +CME/+CMS ERROR number, else -1.
answer_outcome final_outcome(const char *answer, int *code = nullptr);
// n-th comma-separated field (from 1) after the first colon, unquoted.
void get_answer_field(const char *answer, int n, char *buffer, int size);
// Explanation of the +CME/+CMS ERROR code in answer, or "".
const char *gsm_error_text(const char *answer);
// Stores signal strength and bit error rate of a +CSQ answer and logs them;
// an answer whose outcome is ANSWER_ERROR reports nothing.
void explain_signal_quality(int level, int flag, answer_outcome outcome, const char *answer, int ber_ignore);
void replace_line_breaks(char *text, char c);

// Receives a caller's number, type of address and name from the caller
// identification in answers; the modem handler installs its call-file writer.
typedef int (*caller_id_handler)(const char *number, int toa, const char *name);
void set_caller_id_handler(caller_id_handler handler);

// Interactive pass-through between standard input and the modem; 0 when the
// modem could not be used.
int communicate_mode();

// The command as it may be logged: secrets (PIN, PUK, passwords) masked; 1 when masked.
int mask_command_for_log(const char *command, char *out, int size);
