// Concatenation storage: the parts of concatenated messages that wait for
// their siblings, one line each ("05 00 03 RR NN PP <pdu>" or "06 08 04 RH RL
// NN PP <pdu>") in "<saved or incoming>/<modem>-concatenated", in arrival
// order. A part is appended; other changes replace the whole file
// (temporary, fsync, rename). Lines it cannot read are kept as they are.
// Before a file is written for stored parts (a whole set, or an expired
// part), a marker line "+ <file>\t<part line>[\t<part line>...]" is appended:
// once the file exists the marked lines are gone, whenever a kill came.
// Every read-modify-write holds a lock on the storage's directory.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// Which set a part belongs to: reference kind (1 8-bit, 2 16-bit), the whole
// reference, the part count and the sender all agree.
struct concat_part {
    int kind = 0;
    int reference = 0;
    int parts = 0;
    int part = 0;
    std::string sender;
};

// One line of the storage file as read.
struct storage_line {
    std::string text;   // the line without its line feed, written back as it was
    int valid = 0;      // 1 a part line (a prefix and a PDU), 0 one it cannot read, -1 gone; 2 (purge) out
    int kind = 0, reference = 0, parts = 0, part = 0;
    size_t pdu_at = 0, pdu_length = 0;   // its PDU as the modem gave it, within text
};

// The storage file of the current modem.
std::string concat_storage_path();
// "<directory>/<modem>-concatenated".
std::string concat_storage_path(const char *directory, const char *modem);
// Start-up: every modem's storage goes from incoming to saved (an empty one is
// removed). The number of problems that stop the start, each logged.
int move_concatenation_storage();
// "05 00 03 2A 03 01 " or "06 08 04 12 34 03 01 ".
std::string concat_part_prefix(const concat_part &part);
// Reads one line (without its line feed); lines that are no part line stay invalid.
storage_line concat_storage_parse(const std::string &text);
// The PDU of a part line.
std::string concat_line_pdu(const storage_line &line);
// Decodes a part line's PDU: -1 when it does not decode (only a line that
// decodes stands for a part), else its time stamp as local time (0 when it
// has none); sender (DECODE_SENDER_SIZE bytes), when given, gets the sender.
time_t concat_storage_decode(const storage_line &line, char *sender = nullptr);
// Parts that may wait (ic_max_parts, at least 1).
size_t concat_storage_max_parts();

// Takes the storage's lock (kept until concat_storage_unlock); 1 or 0 (errno).
int concat_storage_lock(const std::string &path);
void concat_storage_unlock();
// Whole file; an absent file is an empty storage, and so is one that is no
// plain file of ours or too large: it is set aside (logged). 0 when it cannot
// be read (errno).
int concat_storage_load(const std::string &path, std::vector<storage_line> &lines);
// The lines of the file: those read (valid 0 or 1).
std::string concat_storage_text(const std::vector<storage_line> &lines);
// Replaces the file by data (removes it when empty); 1 or 0 (logged).
int concat_storage_save(const std::string &path, const std::string &data);
// Resolves the marker lines: the lines of an existing (or the written) file
// go, and every marker (valid -1); 1 when lines changed.
int concat_storage_settle(std::vector<storage_line> &lines, const char *written);
// The stored lines that the next received file stands for, each after a
// tab (none: empty).
void concat_storage_consuming(const std::string &lines);
// Called just before a received file appears under path: marks the lines
// given to concat_storage_consuming. 0 when they cannot be marked (errno):
// the file must not be written then.
int concat_storage_mark(const char *path);

enum { CONCAT_FAILED = -1, CONCAT_WAITING = 0, CONCAT_COMPLETE = 1 };

// Adds an arriving part. CONCAT_WAITING: its line is safely in the storage
// (or the same PDU was there already); CONCAT_COMPLETE: the set is whole,
// set_pdus holds one PDU per part in part order (the first line of each
// number), the storage stays locked and unchanged until
// concat_storage_finish; CONCAT_FAILED: nothing stored (logged and alarmed).
int concat_storage_add(const concat_part &part, const char *pdu, std::vector<std::string> &set_pdus);
// After the combined file: written is its path (or "" when none was
// written); the set's lines go with it. Unlocks.
void concat_storage_finish(const char *written);
// 1 once after an arrival left more parts than concat_storage_max_parts().
int concat_storage_overfull();
