// Routed messages: PDUs the modem pushed unsolicited (+CMT/+CDS) and the modem
// link saved, written out as received messages once per pass.
#pragma once

void handle_routed_messages();
