/* The two memory routines the LZMA decoder needs, without a C library. */
#ifndef LOADER_FREESTANDING_STRING_H
#define LOADER_FREESTANDING_STRING_H

#include <stddef.h>

void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);

#endif
