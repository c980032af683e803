// Stand-in for the concatenation storage: every part of a concatenated
// message becomes its own message file, its UDH kept so a reader can combine.
#include "foundation/log.h"
#include "spooler/receive/received_file.h"

int concatenation_storage_step(const char *, const char *sender, const char *udh)
{
    if (udh && udh[0])
        write_log(7, 0, "Concatenation storage not built: writing a part from %s on its own", sender);
    return 0;
}
