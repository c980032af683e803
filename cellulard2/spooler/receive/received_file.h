// The one writer of received messages: decodes a PDU, converts its text and
// writes the message file (incoming or report directory) under a unique name.
// A file exists only once it is complete and synced; on failure none exists.
#pragma once

#include <string>

#include "foundation/header_names.h"

struct device_settings_record;

enum { RECEIVED_NAME_SIZE = 4096 };

// Creates a file of content in directory under the received-file name
// (date_filename, the modem's name, six unique characters), exclusively and
// whole or not at all. filename (RECEIVED_NAME_SIZE) gets the path, also the
// last one tried on failure. 1 written, 0 not (the cause is in sys_error()).
// mark, when given, is called with each name first; 0 from it: not written.
int write_spool_file_unique(const char *directory, const std::string &content, char *filename,
                            int (*mark)(const char *path) = nullptr);
// 1 when the file written under this name is there, also renamed by its
// preview ("<file>-<text>"): what a kill left of a write tells by it.
int received_file_exists(const std::string &file);
// Called with each name just before a file appears under it, so a caller
// can record the name first; null: none.
void set_received_file_announcer(void (*announce)(const char *path));
// Appends value and a line feed, each control character a blank: a value
// that came from outside stays one header line.
void append_header_value(std::string &out, const char *value);
// "Name: value" with the key's name as incoming files write it.
void append_incoming_header(std::string &out, header_key key, const char *value);
// The same, left out when the language file marks the header with "-".
void append_optional_header(std::string &out, header_key key, const char *value);
// The modem's Subject:, Modem:, Number:, Description: (with_description),
// IMSI: and IMEI: lines, each when it applies.
void append_modem_identity(std::string &out, const device_settings_record &dev, int with_description);

// header_line: the "+CMGR:" line or empty (gives the phonebook name only).
// filename (RECEIVED_NAME_SIZE bytes) gets the written file's path; it is
// empty when no file was written (part stored, or failure). part_flag: 1
// when the part waits in the concatenation storage. incomplete > 0: written
// from an incomplete set. Returns 1 for a status report file, else 0.
int write_incoming_file(const char *header_line, const char *pdu, char *filename, int *part_flag,
                        int incomplete);

// The phonebook name of a "+CMGR:" header line, "" when it carries none.
void received_name_from_header(const char *header_line, char *name, int size);

// Control characters become blanks: a sender's text stays on one line.
void one_line_text(char *text);
