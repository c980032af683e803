/* Drives the LZMA SDK decoder over whole buffers, with the probability table
 * in caller memory and no dictionary window of its own. */
#include "kernel_decode.h"

#include "LzmaDec.h"

/* The header's dictionary size is ignored: the decoder gets the largest one,
 * so that its only distance check is against the bytes already written. */
#define WHOLE_OUTPUT_DICTIONARY 0xFFFFFFFFu

int kernel_decode(uint8_t *dest, size_t dest_size, const uint8_t *src, size_t src_size,
                  unsigned lc, unsigned lp, unsigned pb, uint32_t *probs, int must_end,
                  size_t *written)
{
    CLzmaDec dec;
    dec.prop.lc = lc;
    dec.prop.lp = lp;
    dec.prop.pb = pb;
    dec.prop.dicSize = WHOLE_OUTPUT_DICTIONARY;
    dec.probs = (CLzmaProb *)probs;
    dec.numProbs = KERNEL_DECODE_PROBS(lc, lp);
    dec.dic = dest;
    dec.dicBufSize = dest_size;
    /* Also fills the table with 1024, the start value of every entry. */
    LzmaDec_Init(&dec);

    SizeT taken = src_size;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&dec, dest_size, src, &taken, LZMA_FINISH_ANY, &status);
    *written = dec.dicPos;
    /* Input that ran out while the decoder wanted more is a broken stream. */
    if (res != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT)
        return 0;
    /* Checked by count, not by looking for the marker: keeps the decoder small. */
    return !(must_end && dec.dicPos == dest_size);
}
