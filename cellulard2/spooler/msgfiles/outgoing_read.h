// Reading an outgoing message file: the header into outgoing_header and its
// macro list (one level of Include:), the body as text or as hex-coded data.
// The readers change the file only to remove a leading byte-order mark.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "spooler/msgfiles/msgfile.h"

// Name=value texts, each NUL-terminated, the list ended by an empty text.
typedef char macro_list[MACRO_LIST_SIZE];

struct outgoing_header {
    char to[100];
    char from[100];
    int alphabet;   // -1 GSM, 0 ISO, 1 binary, 2 UCS2, 3 UTF-8, 4 invalid
    int with_udh;   // -1 not given
    char udh_data[500];
    char queue_name[100];
    int flash;
    char smsc[100];
    int report;      // -1 not given
    int autosplit;   // -1 not given
    int validity;    // -1 not given
    int voicecall;
    int hex;
    int replace_msg;      // left as found: callers clear it before a fresh read
    char *macros;         // the caller's macro_list, or none
    int system_message;   // 0, 1 system message, 2 to SIM
    int to_toa;           // -1 not given, 0 unknown, 1 international, 2 national, -2 invalid
    int retries;          // -1 not given
    int message_reference;
    int reject_duplicates;
    int reply_path;   // -1 not given
    int text_is_pdu;
    int message_class;   // -1 no class
    int dcs;             // -1 not given
    int ping;
    int language;   // -2 not given, -1 unknown name
    int language_ext;
    // Empty, or why an Include: file was refused (a Fail_reason text): the file is
    // then refused as a whole rather than sent without the part it asked for.
    char include_error[100];
};

// One read of a level-0 message file that its header and body readers share:
// one open and one fstat, and the header and the body come from the same bytes.
// A file that is not regular or does not fit, or that could not be read, is read
// through its path as before. Large: one record per caller, not on the stack.
enum { MSGFILE_SNAPSHOT_SIZE = 65536 };
struct message_snapshot {
    char path[4096];
    int whole;          // data holds the whole file
    int mark_removed;   // the header read took a leading byte-order mark out of the file
    int owner_known;
    uid_t uid;
    gid_t gid;
    size_t length;
    char data[MSGFILE_SNAPSHOT_SIZE];
};
void take_message_snapshot(const char *path, message_snapshot *s);

// Level 0 is a fresh read; level 1 (an included file) changes only what its
// lines set. Macro: lines are taken only when macros is given. The first level-0
// read of a file removes a leading byte-order mark from it.
void read_outgoing_header(const char *path, int level, outgoing_header *header, char *macros);
void read_outgoing_header(message_snapshot *s, outgoing_header *header, char *macros);

// Appends the body to text (BODY_BUFFER_SIZE bytes) at *length. convert 1
// replaces macros, trims and converts to the GSM alphabet; otherwise the
// bytes are taken as they stand. Read from a snapshot, the body follows what
// the header read of that snapshot left in the file.
void read_message_body(const char *path, int level, int convert, char *text, int *length, char *macros,
                       char **notes);
void read_message_body(const message_snapshot *s, int convert, char *text, int *length, char *macros,
                       char **notes);

// Decodes a hex-coded body into data (BODY_BUFFER_SIZE bytes). On an error the
// data is emptied and error_text (1024 bytes) gets the message without the path.
void read_hex_body(const char *path, int level, char *data, int *length, char *macros, char *error_text);
void read_hex_body(const message_snapshot *s, char *data, int *length, char *macros, char *error_text);

// Bytes of the file's own body without its trailing blanks, line ends and
// Ctrl-Z, counted without reading the body whole; -1 when the file cannot be read.
long long message_body_size(const char *path);
long long message_body_size(const message_snapshot *s);

// The destination rule of To:, from a trimmed value.
void parse_destination(const char *value, char *to, size_t size);
// Alphabet: value to its code.
int parse_alphabet(const char *value);
