// Send results and file disposition: writes the result block into a message
// file that a modem handler tried to send, moves it to the sent or failed
// directory (or deletes it), runs the SENT or FAILED event and unlocks it.
#pragma once

#include <string>

#include "spooler/send/send_file.h"

void finish_message_file(send_request &request);

// The result block in the order it is written (exposed for tests).
std::string build_result_block(const send_request &request, int sent);
