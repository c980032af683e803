/* The one-call kernel decoder: LZMA data straight into the kernel's final
 * place, the output itself as the only history. Built for target and host. */
#ifndef LOADER_KERNEL_DECODE_H
#define LOADER_KERNEL_DECODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the probability table for lc and lp. */
#define KERNEL_DECODE_PROBS(lc, lp) (1846u + (768u << ((lc) + (lp))))

/* Decodes the LZMA data at src (after the 13-byte header) into dest until
 * dest_size bytes are written or an end marker is met. With must_end,
 * dest_size is a hard limit rather than the kernel's size: output that
 * reaches it is refused. Returns 1 with the count in *written, or 0 on a
 * data error (bad data, input ending early, a match reaching before dest, a
 * hard limit reached); *written then holds what was written. */
int kernel_decode(uint8_t *dest, size_t dest_size, const uint8_t *src, size_t src_size,
                  unsigned lc, unsigned lp, unsigned pb, uint32_t *probs, int must_end,
                  size_t *written);

#ifdef __cplusplus
}
#endif

#endif
