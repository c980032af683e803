// Part assembly: cuts part n of a prepared message out of its text into the
// part buffer, with the numbering prefix or the concatenation header that
// the message's splitting mode asks for.
#pragma once

#include "spooler/send/send_file.h"

// Fills part_buffer and part_length (and, for concatenation, udh_data and
// with_udh) for part n, counted from 0.
void build_part(send_request &request, const part_plan &plan, int n);
// Part 0 of a split binary message that carries its own header: the
// concatenation element goes into that header. 0 when the part's first
// octet cannot be its header length (the file is then refused).
int add_concatenation_to_own_udh(send_request &request, const part_plan &plan);
