// Steps of the modem handler that are not built yet: each logs that it was
// called and does nothing, so the loop runs through them in order.
#include "foundation/log.h"
#include "foundation/settings.h"
#include "modem/modem.h"
#include "spooler/handler/phonecalls.h"

#include "foundation/text.h"

int write_phonecall_file(const char *number, int toa, const char *name)
{
    write_log(7, 0, "write_phonecall_file (%s): not built", number);
    return 1;
}

int read_phonecall_entries()
{
    write_log(7, 0, "read_phonecall_entries: not built");
    return 0;
}
