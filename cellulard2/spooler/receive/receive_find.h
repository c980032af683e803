// Finding stored messages: which messages the selected modem memory holds,
// in which order to read them and (grouping method) which to delete after
// the pass. A bad or cut entry of a listing is passed over, never the rest.
#pragma once

#include <ctime>
#include <string>
#include <vector>

enum { MESSAGE_LIST_SIZE = 1024 };

// Examines the memory by check_memory_method. used and max are set (1 and 10
// at the start); read_list and delete_list get comma-separated slots in
// reading order, never more than their sizes. 1 go on, 0 stop the pass.
int check_memory(int *used, int *max, char *read_list, int read_size, char *delete_list, int delete_size);

// Checks a stored message's PDU line against its header line ("+CMGL: ..." or
// "+CMGR: ..." up to header_end, the length field last): null when it is hex
// and as long as the header says, else why not.
const char *stored_pdu_problem(const char *entry, const char *header_end, const char *pdu,
                               const char *pdu_end);

// The PDU line of slot in the listing kept in check_memory_buffer; 1 found.
int listed_pdu(int slot, char *pdu, int size);

// One listed message as the sorting and grouping see it.
struct listed_message {
    int slot = 0;
    char priority = 'Z';
    std::string stamp;   // "yy-mm-dd hh:mm:ss" of the service centre
    std::string sender;
    int reference = -1;   // -1: not concatenated
    int part = 1;
    int total = 1;
    int decodable = 1;   // 0: read anyway, as a decode-error file
};

// Fills a record from a PDU (listing order slot); 0 when it cannot be decoded.
int describe_listed_message(const char *pdu, int slot, listed_message &out);
// Priority, then age, sender, reference, part; undecodable ones last.
void sort_listed_messages(std::vector<listed_message> &messages);
// Slots to read for the grouping method: singles, complete sets and due
// sets (read or deleted as ms_purge_read says), parts in order. Sets are
// grouped by sender and reference over the whole listing. now: for the tests.
// whole 0: the listing was cut, the missing parts may lie beyond it: no set is due.
std::vector<int> group_listed_messages(const std::vector<listed_message> &messages, time_t now, int whole);
