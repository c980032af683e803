// Purge of the concatenation storage: parts that waited too long for their
// siblings are written out (or dropped).
#pragma once

void purge_concatenation_storage();
