// Voice calls: a message file that asks for a call is dialled instead of sent.
#pragma once

#include "spooler/send/send_file.h"

// Leaves request.result 1, or -2 with a fail_reason.
void make_voice_call(send_request &request);
