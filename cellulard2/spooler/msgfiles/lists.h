// Message policy of the spool: the queue a message goes to and the black and
// white lists of destination numbers.
#pragma once

// Queue index, -1 no match (directory empty), -2 no queue configured (checked dir).
int get_queue_dir(const char *queue_or_number, char *directory);
// The modem's queue names (its queues setting) searched in order, index 0 on:
// 1 with the directory of the name at index, 0 when it gives none, -1 when the search ends.
int modem_queue_dir(const char (*names)[32], int index, char *directory);
int in_blacklist(const char *number);
// queue_name: a buffer of at least 32 bytes; filled with the section name when empty.
int in_whitelist(const char *number, char *queue_name);
