// The coding module's option records, filled from the settings: coding itself
// reads no settings, so every PDU and character conversion gets them here.
#pragma once

#include "coding/memory_line.h"
#include "coding/pdu.h"
#include "foundation/settings.h"

number_type_options number_type_options_for(const device_settings_record &dev);
// The modem's part of a submit record (PDU mode, service centre, default
// validity, number types) put into options; the message's own fields stay as given.
submit_options submit_options_for(const device_settings_record &dev,
                                  submit_options options = submit_options());
pdu_decode_options decode_options_for(const device_settings_record &dev, int combine_binary = 1);
// The modem's own privileged numbers, else the global ones.
memory_line_options memory_line_options_for(const device_settings_record &dev);
