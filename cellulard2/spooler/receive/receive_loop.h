// Receive loop of a modem handler: every configured memory is examined, each
// message read, written by the one writer, copied, announced (RECEIVED or
// REPORT) and deleted from the modem only once its file is safely on disk.
#pragma once

#include "spooler/receive/receive.h"   // int receivesms(int *quick, int only_one)
