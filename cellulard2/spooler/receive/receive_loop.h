// Receive loop of a modem handler: every configured memory is examined, each
// message read, written by the one writer, copied, announced (RECEIVED or
// REPORT) and deleted from the modem only once its file is safely on disk.
#pragma once

#include "spooler/receive/receive.h"   // int receivesms(int *quick, int only_one)

// Writes one received PDU (header: the "+CMGR:" line or empty), makes the
// copy and runs the event handler. 1 when the message is safely stored (a
// file, or a part in the concatenation storage).
// pass and slot: where a stored message was read (it is then recorded as
// written at once); -1 for a routed message.
int store_received_message(const char *header, const char *pdu, int pass = -1, int slot = -1);
