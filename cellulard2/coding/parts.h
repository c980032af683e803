// Counting and cutting the parts of a long text: 7-bit (one GSM code per
// byte), where a part never ends between the escape 0x1B and the code it
// extends, and UCS-2, where a part never ends between the two halves of a
// surrogate pair.
#pragma once

// Parts of 160 less *reserve septets. Mode 3 (concatenation headers) first
// raises the reserve: 0 to 7, 8 to 14, any other value to 11. *flag is set
// when there are two or more parts. A text that fits one part gives 1.
int count_message_parts(const char *text, int length, int *reserve, int mode, int *flag);
// Start and length of part n as count_message_parts cut it (reserve already
// raised); 0 when there is no part n.
int split_message_part(const char **start, const char *text, int length, int reserve, int n);

// UCS-2 text in parts of capacity octets (even); a part ending on a high
// surrogate gives it to the next part.
int count_ucs2_parts(const char *text, int length, int capacity);
int split_ucs2_part(const char **start, const char *text, int length, int capacity, int n);
