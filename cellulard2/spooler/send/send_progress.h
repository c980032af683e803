// The durable progress of a message file under way: which parts the modem
// accepted (with their references), which part went to the modem without a
// recorded answer, and the concatenation reference of the message. Kept in a
// hidden file beside the message file, so a restarted handler resumes instead
// of sending the message again.
#pragma once

#include <string>
#include <vector>

#include "foundation/sys.h"

// Hidden record names begin with this ("." keeps every spool reader away); a
// hash of the file's name follows, so any name the spool takes fits.
#define SEND_PROGRESS_PREFIX ".quorad-progress."
// The earlier form, "<prefix><name>", still read at a restart.
#define SEND_PROGRESS_OLD_PREFIX ".quorad-parts."

struct send_progress {
    int concatenation_reference = -1;
    int parts = 0;
    int pending = -1;                      // part handed to the modem, its answer not recorded
    std::vector<int> accepted;             // by part index: 1 when the modem accepted it
    std::vector<std::string> references;   // by part index: the modem's reference
    // What the record on disk already says, so a save only appends the change.
    bool on_disk = false;
    int saved_pending = -1;
    std::vector<int> saved_accepted;
    unique_fd journal;   // kept open while the message is under way: one write and sync per step
    int old_form = 0;   // read from a record of the earlier form, removed once this one is on disk
};

// The record's path for a message file: "<dir>/.quorad-progress.<hash of name>".
std::string send_progress_path(const char *path);
// 1 when the file's record was read. A record that is unreadable, not the
// engine's own or not of this file is logged and removed, never believed.
int load_send_progress(const char *path, send_progress &progress);
// The record is a journal: created (and its directory synced) at the first save,
// then each save appends the change in one write and syncs it; a cut last line
// is ignored on reading. 1 when the progress is on disk.
int save_send_progress(const char *path, send_progress &progress);
void remove_send_progress(const char *path);
// Ties the record to fd, the rewritten message file before it takes the
// file's name; 1 when that is on disk (or the message has no progress).
int send_progress_add_file(const char *path, send_progress &progress, int fd);
