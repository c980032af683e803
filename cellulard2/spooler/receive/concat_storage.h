// Concatenation storage: the parts of concatenated messages that wait for
// their siblings, one line each ("05 00 03 RR NN PP <pdu>" or "06 08 04 RH RL
// NN PP <pdu>") in "<saved or incoming>/<modem>-concatenated". Every change
// replaces the whole file (temporary, fsync, rename), so a crash leaves the
// old or the new storage; lines it cannot read are kept as they are.
#pragma once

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
    int valid = 0;      // a part line whose PDU decodes
    concat_part key;
    std::string pdu;          // the PDU as the modem gave it
    std::string date, time;   // its service-centre time stamp, "yy-mm-dd" and "hh:mm:ss"
};

// The storage file of the current modem.
std::string concat_storage_path();
// "05 00 03 2A 03 01 " or "06 08 04 12 34 03 01 ".
std::string concat_part_prefix(const concat_part &part);
// Reads one line (without its line feed); lines that are no part line stay invalid.
storage_line concat_storage_parse(const std::string &text);
// 1 when the stored line is a part of the same set as key.
int concat_same_set(const storage_line &line, const concat_part &key);

// Whole file; an absent file is an empty storage. 0 when it cannot be read
// (the reason in sys_error()).
int concat_storage_load(const std::string &path, std::vector<storage_line> &lines);
// Replaces the file by the lines (removes it when none are left); 1 or 0 (logged).
int concat_storage_save(const std::string &path, const std::vector<storage_line> &lines);

enum { CONCAT_FAILED = -1, CONCAT_WAITING = 0, CONCAT_COMPLETE = 1 };

// Adds an arriving part. CONCAT_WAITING: its line is safely in the storage
// (or a copy of that part number was there already); CONCAT_COMPLETE: the
// set is whole, set_pdus holds one PDU per part in part order and the storage
// is unchanged until concat_storage_remove_set; CONCAT_FAILED: nothing stored
// (logged and alarmed).
int concat_storage_add(const concat_part &part, const char *pdu, std::vector<std::string> &set_pdus);
// Drops every line of the set after its message file was written; 1 or 0.
int concat_storage_remove_set(const concat_part &part);
