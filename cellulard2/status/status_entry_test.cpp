// JSON forms of the status record: the channel message the collector trusts
// only as far as it checks it, and the bus reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status/status_entry.h"

namespace {

cellular_status_entry sample_entry()
{
    cellular_status_entry e;
    status_entry_clear(e);
    strcpy(e.imei, "356938035643809");
    e.rssi = -73;
    strcpy(e.net_type, "FDD LTE");
    strcpy(e.registration, "home");
    e.registration_code = 1;
    e.data_connectivity = 1;
    strcpy(e.plmn_description, "Simnet \"Mobile\"");
    strcpy(e.plmn_code, "24491");
    strcpy(e.device, "LTE1");
    strcpy(e.port, "/dev/ttyUSB2");
    strcpy(e.band, "LTE BAND 3");
    strcpy(e.sim_status, "READY");
    e.temperature = 33;
    return e;
}

TEST(StatusEntry, ChannelMessageCarriesEveryFieldButThePort)
{
    cellular_status_entry e = sample_entry();
    std::string text = status_message_text(e);
    EXPECT_EQ(text.find("\"port\""), std::string::npos);
    for (const char *key :
         {"imei", "rssi", "net_type", "registration", "registration_code", "data_connectivity", "roaming",
          "plmn_description", "plmn_code", "device", "band", "sim_status", "temperature"})
        EXPECT_NE(text.find(std::string("\"") + key + "\":"), std::string::npos) << key;

    cellular_status_entry back;
    char error[128];
    ASSERT_TRUE(status_entry_from_message(text.data(), text.size(), back, error, sizeof error)) << error;
    memset(e.port, 0, sizeof e.port);
    EXPECT_EQ(memcmp(&back, &e, sizeof e), 0);
}

TEST(StatusEntry, UnknownNumbersTravelAsNull)
{
    cellular_status_entry e;
    status_entry_clear(e);
    strcpy(e.device, "LTE2");
    std::string text = status_message_text(e);
    EXPECT_NE(text.find("\"rssi\":null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"temperature\":null"), std::string::npos) << text;
    cellular_status_entry back;
    char error[128];
    ASSERT_TRUE(status_entry_from_message(text.data(), text.size(), back, error, sizeof error)) << error;
    EXPECT_EQ(back.rssi, status_unknown);
    EXPECT_EQ(back.registration_code, status_unknown);
}

TEST(StatusEntry, RefusesMessagesThatDoNotFit)
{
    const std::string long_text(200, 'x');
    const char *cases[] = {
        "",
        "[1,2]",
        "{\"device\":\"LTE1\"",
        "{\"device\":\"LTE1\"} trailing",
        "{\"device\":\"LTE3\"}",
        "{\"imei\":\"1\"}",   // no device
        "{\"device\":\"LTE1\",\"rssi\":\"-70\"}",
        "{\"device\":\"LTE1\",\"rssi\":-70.5}",
        "{\"device\":\"LTE1\",\"rssi\":5}",
        "{\"device\":\"LTE1\",\"temperature\":100000}",
        "{\"device\":\"LTE1\",\"roaming\":1}",
        "{\"device\":\"LTE1\",\"band\":[\"3\"]}",
        "{\"device\":\"LTE1\",\"registration_code\":4294967297}",
    };
    for (const char *text : cases) {
        cellular_status_entry e;
        char error[128];
        EXPECT_FALSE(status_entry_from_message(text, strlen(text), e, error, sizeof error)) << text;
        EXPECT_NE(error[0], 0) << text;
        EXPECT_EQ(e.device[0], 0) << text;
    }
    std::string too_long = "{\"device\":\"LTE1\",\"plmn_description\":\"" + long_text + "\"}";
    cellular_status_entry e;
    char error[128];
    EXPECT_FALSE(status_entry_from_message(too_long.data(), too_long.size(), e, error, sizeof error));
}

TEST(StatusEntry, PortInAMessageIsIgnored)
{
    const char text[] = "{\"device\":\"LTE1\",\"port\":\"/dev/evil\"}";
    cellular_status_entry e;
    char error[128];
    ASSERT_TRUE(status_entry_from_message(text, strlen(text), e, error, sizeof error));
    EXPECT_STREQ(e.port, "");
}

TEST(StatusEntry, ReplyListsSlotsWithAnAtPortFirstToLast)
{
    cellular_status_table table;
    for (int i = 0; i < STATUS_SLOTS; i++) {
        status_entry_clear(table.entry[i]);
        strcpy(table.entry[i].device, status_slot_names[i]);
        table.present[i] = 0;
        table.has_data[i] = 0;
    }
    const struct {
        int present0, present1;
        const char *expected_devices;
    } cases[] = {
        {0, 0, ""},
        {1, 0, "LTE1"},
        {0, 1, "LTE2"},
        {1, 1, "LTE1,LTE2"},
    };
    for (const auto &c : cases) {
        table.present[0] = c.present0;
        table.present[1] = c.present1;
        strcpy(table.entry[0].port, "/dev/ttyUSB2");
        strcpy(table.entry[1].port, "/dev/ttyUSB6");
        json_object *reply = status_table_reply(table);
        json_object *message = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(reply, "message", &message));
        ASSERT_TRUE(json_object_is_type(message, json_type_string));
        json_object *records = json_tokener_parse(json_object_get_string(message));
        ASSERT_TRUE(records && json_object_is_type(records, json_type_array))
            << json_object_get_string(message);
        std::string devices;
        for (size_t i = 0; i < json_object_array_length(records); i++) {
            json_object *record = json_object_array_get_idx(records, i), *device = nullptr, *port = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(record, "device", &device));
            ASSERT_TRUE(json_object_object_get_ex(record, "port", &port));
            devices += (devices.empty() ? "" : ",") + std::string(json_object_get_string(device));
            EXPECT_STREQ(json_object_get_string(port),
                         i == 0 && c.present0 ? "/dev/ttyUSB2" : "/dev/ttyUSB6");
        }
        EXPECT_EQ(devices, c.expected_devices);
        // The array text is plain JSON; slashes are not escaped inside it.
        EXPECT_EQ(std::string(json_object_get_string(message)).find("\\/"), std::string::npos);
        json_object_put(records);
        json_object_put(reply);
    }
}

TEST(StatusEntry, RegistrationStates)
{
    const struct {
        int code;
        int registered, roaming;
    } cases[] = {
        {0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0},  {5, 1, 1},
        {6, 1, 0}, {7, 1, 1}, {8, 0, 0}, {9, 1, 0}, {10, 1, 1}, {status_unknown, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(registration_is_registered(c.code), c.registered) << c.code;
        EXPECT_EQ(registration_is_roaming(c.code), c.roaming) << c.code;
    }
}

}   // namespace
