// The coding records as the settings fill them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "spooler/msgfiles/coding_options.h"

class CodingOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_defaults();
        set_device_defaults(dev);
    }
    void TearDown() override { set_defaults(); }
    device_settings_record dev;
};

// What a modem's settings put into a PDU reaches the builder.
TEST_F(CodingOptions, SubmitTakesTheModemsSettings)
{
    copy_text(dev.mode, sizeof dev.mode, "old");
    copy_text(dev.smsc, sizeof dev.smsc, "358401234");
    dev.smsc_pdu = 1;
    dev.national_toa_unknown = 1;
    global_settings.validity = 0xAA;
    parse_prefix_list("358", global_settings.international_prefixes,
                      sizeof global_settings.international_prefixes, 24);
    submit_options o = submit_options_for(dev);
    EXPECT_STREQ(o.mode, "old");
    EXPECT_STREQ(o.modem_smsc, "358401234");
    EXPECT_EQ(o.smsc_pdu, 1);
    EXPECT_EQ(o.default_validity, 0xAA);
    EXPECT_STREQ(o.smsc, "");   // the message's own, set by the sender
    // A national number as the modem wants it, by the global prefix list.
    EXPECT_EQ(select_number_type(nullptr, "0401234", -1, o.numbers), 0x81);
    EXPECT_EQ(select_number_type(nullptr, "358401234", -1, o.numbers), 0x91);
}

TEST_F(CodingOptions, DecodeAndMemoryLinesTakeTheModemsSettings)
{
    copy_text(dev.mode, sizeof dev.mode, "old");
    global_settings.incoming_utf8 = 1;
    pdu_decode_options d = decode_options_for(dev, 0);
    EXPECT_STREQ(d.mode, "old");
    EXPECT_EQ(d.combine_binary, 0);
    EXPECT_EQ(d.incoming_utf8, 1);

    parse_prefix_list("9", global_settings.priviledged_numbers, sizeof global_settings.priviledged_numbers,
                      24);
    EXPECT_STREQ(memory_line_options_for(dev).priviledged_numbers, "9");
    // The modem's own list replaces the global one.
    parse_prefix_list("1", dev.priviledged_numbers, sizeof dev.priviledged_numbers, 24);
    memory_line_options m = memory_line_options_for(dev);
    EXPECT_STREQ(m.priviledged_numbers, "1");
    EXPECT_STREQ(m.decode.mode, "old");
    EXPECT_EQ(m.decode.combine_binary, 1);
}
