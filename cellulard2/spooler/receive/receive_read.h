// Single stored messages: reading one (AT+CMGR, or the pdu_from_file test
// file), deleting one or a list (AT+CMGD), and the memory of messages already
// written whose deletion has not succeeded, so no message is written twice.
#pragma once

#include <vector>

enum {
    FILE_MESSAGE_SLOT = 22222,   // the message of the pdu_from_file test file
    STORED_LINE_SIZE = 1024,     // header line and PDU buffers
    SLOT_EMPTY = -4,             // read_stored_message: the modem says the slot holds nothing
};

// header and pdu: STORED_LINE_SIZE bytes each, emptied first. The slot (or
// FILE_MESSAGE_SLOT) when read; -1 unusable, -2 no answer, -3 ERROR, SLOT_EMPTY.
int read_stored_message(int slot, char *header, char *pdu);
// 1 deleted (or nothing to do: kept, or the test file's number), 0 failed.
int delete_message(int slot);
// Deletes every number of the comma-separated list once, without retries;
// the list is emptied. The numbers whose deletion failed go into failed.
void delete_message_list(char *list, std::vector<int> *failed = nullptr);

// 1 when either keep_messages setting keeps the messages on the modem.
int messages_are_kept();

// Written-but-still-stored messages, by memory pass, slot and PDU text
// (identical PDUs in two slots are two messages), kept durably in the
// incoming directory's "<prefix><device>" so a restarted handler only
// deletes what it wrote before.
#define WRITTEN_RECORD_PREFIX ".quorad-written."
int message_already_written(int memory, int slot, const char *pdu);
// Around the writing of a stored message: the writer's file name is recorded
// before the file appears; remember_written_message ends the pair, and
// end_written_message ends it when no file was written.
void begin_written_message(int memory, int slot, const char *pdu);
void end_written_message();
void remember_written_message(int memory, int slot, const char *pdu);
void forget_written_message(int memory, int slot, const char *pdu);
void forget_all_written_messages();
// Forgets every message recorded for one memory (all of them went).
void forget_written_messages_of(int memory);
// Forgets what is recorded for one slot, found empty: its deletion went through.
void forget_written_slot(int memory, int slot);
