#include "spooler/receive/routed_messages.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/receive/receive_loop.h"

// The lines that the last call kept at the front of the saved text: counted then.
static std::string kept_counted;

void handle_routed_messages()
{
    if (!saved_routed_messages)
        return;
    write_log(6, 0, "Handling saved routed messages / status reports");
    // Taken over whole: whatever the modem routes meanwhile waits for the next pass.
    char *text = saved_routed_messages;
    saved_routed_messages = nullptr;
    std::string kept;
    size_t counted = strncmp(text, kept_counted.c_str(), kept_counted.size()) == 0 ? kept_counted.size() : 0;
    kept_counted.clear();
    for (char *line = text; *line;) {
        char *nl = strchr(line, '\n');
        if (!nl)
            break;
        *nl = 0;
        // Every saved line counts once, also a part, a report or one not written.
        if ((size_t)(line - text) >= counted)
            device_stats[process_id].received++;
        if (!store_received_message("", line)) {
            // The modem will not route it again: it waits here for the next pass.
            write_log(3, 1, "Routed message stays saved, it could not be written: %s", line);
            kept += line;
            kept += '\n';
        }
        line = nl + 1;
    }
    free(text);
    if (kept.empty())
        return;
    char *later = saved_routed_messages;
    saved_routed_messages = nullptr;
    if (!append_to_heap_text(&saved_routed_messages, kept.c_str(), later)) {
        write_log(2, 1, "Cannot keep %zu bytes of routed messages, out of memory", kept.size());
        saved_routed_messages = later;
        return;
    }
    free(later);
    kept_counted = kept;
    bound_saved_routed_messages();
}
