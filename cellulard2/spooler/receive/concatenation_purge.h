// Purge of the concatenation storage: parts that waited too long for their
// siblings, or the oldest ones beyond the storage's bound, are written out
// (or dropped).
#pragma once

void purge_concatenation_storage();
// The bound only, after an arrival left the storage over it.
void purge_concatenation_overflow();
