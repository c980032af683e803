#include "spooler/msgfiles/coding_options.h"

number_type_options number_type_options_for(const device_settings_record &dev)
{
    number_type_options options;
    options.international_prefixes = global_settings.international_prefixes;
    options.national_prefixes = global_settings.national_prefixes;
    options.national_toa_unknown = dev.national_toa_unknown;
    return options;
}

submit_options submit_options_for(const device_settings_record &dev, submit_options options)
{
    options.mode = dev.mode;
    options.modem_smsc = dev.smsc;
    options.smsc_pdu = dev.smsc_pdu;
    options.default_validity = global_settings.validity;
    options.numbers = number_type_options_for(dev);
    return options;
}

pdu_decode_options decode_options_for(const device_settings_record &dev, int combine_binary)
{
    pdu_decode_options options;
    options.mode = dev.mode;
    options.combine_binary = combine_binary;
    options.incoming_utf8 = global_settings.incoming_utf8;
    return options;
}

memory_line_options memory_line_options_for(const device_settings_record &dev)
{
    memory_line_options options;
    options.priviledged_numbers =
        dev.priviledged_numbers[0] ? dev.priviledged_numbers : global_settings.priviledged_numbers;
    options.decode = decode_options_for(dev);
    return options;
}
