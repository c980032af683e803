// The parsers of the modem's answers. The first byte picks one; the rest is
// the modem's answer, given to the real AT dialogue through a socket (the
// memory status +CPMS, the listing +CMGL, a stored message +CMGR, a USSD
// request's +CUSD) or to the parser itself (caller identification +CLIP, the
// USSD decoders, the status poll's answers).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/settings.h"
#include "fuzz_harness.h"
#include "modem/modem.h"
#include "modem/unsolicited.h"
#include "spooler/state/handler_state.h"
#include "spooler/handler/modem_commands.h"
#include "spooler/receive/receive_find.h"
#include "spooler/receive/receive_read.h"
#include "status/status_entry.h"
#include "status/status_poll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t choice = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *answer = text.c_str();   // up to the first NUL, as the engine's texts are
    fuzz_reset_settings();
    static const int methods[] = {1, 3, 4, 31, 41, 5, 2, 0};
    switch (choice % 5) {
    case 0: {
        // The memory status and the listings, then the PDU look-up in the kept listing.
        current_device().check_memory_method = methods[(choice >> 2) % 8];
        fuzz_modem_answers(data + 1, size - 1);
        int used = 0, max = 0;
        static char read_list[4096], delete_list[4096];
        check_memory(&used, &max, read_list, sizeof read_list, delete_list, sizeof delete_list);
        char pdu[1024];
        for (int slot = 0; slot < 4; slot++)
            listed_pdu(slot, pdu, sizeof pdu);
        break;
    }
    case 1: {
        fuzz_modem_answers(data + 1, size - 1);
        static char header[4096], pdu[4096];
        read_stored_message(1 + (choice >> 2) % 30, header, pdu);
        break;
    }
    case 2: handle_caller_identification(answer); break;
    case 3: {
        // A USSD request's answer through the dialogue, and its decoders on the text.
        fuzz_modem_answers(data + 1, size - 1);
        cmd_to_modem("AT+CUSD=1,\"*100#\",15", 1);
        static char out[4096], copy[4096];
        for (int convert : {0, 1, 2, 4})
            decode_ussd_text(answer, convert, out, sizeof out);
        ussd_charset_word(answer, out, sizeof out);
        snprintf(copy, sizeof copy, "%s", answer);
        flatten_answer(copy);
        break;
    }
    default: {
        char field[256];
        int act = 0;
        parse_imei(answer, field, sizeof field);
        parse_rssi(answer);
        parse_registration(answer, "+CREG:");
        parse_registration(answer, "+CEREG:");
        parse_operator(answer, field, sizeof field, &act);
        parse_attach(answer);
        parse_sim_status(answer, field, sizeof field);
        static cellular_status_entry entry;
        parse_network_info(answer, entry);
        parse_temperature(answer);
        char error[256];
        status_entry_from_message(text.data(), text.size(), entry, error, sizeof error);
        break;
    }
    }
    fuzz_modem_done();
    return 0;
}
