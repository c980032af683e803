// Counting and cutting the parts of a long 7-bit text (one GSM code per
// byte). A part never ends between the escape 0x1B and the code it extends.
#pragma once

// Parts of 160 less *reserve septets. Mode 3 (concatenation headers) first
// raises the reserve: 0 to 7, 8 to 14, any other value to 11. *flag is set
// when there are two or more parts. A text that fits one part gives 1.
int count_message_parts(const char *text, int length, int *reserve, int mode, int *flag);
// Start and length of part n as count_message_parts cut it (reserve already
// raised); 0 when there is no part n.
int split_message_part(const char **start, const char *text, int length, int reserve, int n);
