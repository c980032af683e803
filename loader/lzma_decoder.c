/* The LZMA SDK decoder, compiled in with 32-bit probability entries (set on
 * the command line, as every user of LzmaDec.h must see the same type). */
#include "LzmaDec.c"
