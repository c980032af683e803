// The status record of one modem and the main process's two-slot table, with
// their JSON forms: the status channel message (no port) and the bus reply
// (records of the slots with an AT port, LTE1 first, as text in "message").
#pragma once

#include <climits>
#include <json-c/json.h>
#include <string>

// Numeric field not known (written as JSON null).
constexpr int status_unknown = INT_MIN;

enum { STATUS_SLOTS = 2, STATUS_PORT_TEXT = 256 };

// Topic frame of every status channel message.
extern const char status_topic[];

struct cellular_status_entry {
    char imei[32];
    int rssi;   // dBm
    char net_type[32];
    char registration[32];   // text of registration_code
    int registration_code;   // +CREG/+CEREG <stat>
    int data_connectivity;   // 1 attached to the packet domain
    int roaming;             // 1 registered on a visited network
    char plmn_description[64];
    char plmn_code[8];
    char device[32];
    char port[STATUS_PORT_TEXT];
    char band[32];
    char sim_status[32];
    int temperature;   // degrees Celsius
};

struct cellular_status_table {
    cellular_status_entry entry[STATUS_SLOTS];
    int present[STATUS_SLOTS];    // the slot has an AT port
    int has_data[STATUS_SLOTS];   // a status message has arrived
};

// Slot names in reply order.
extern const char *const status_slot_names[STATUS_SLOTS];

void status_entry_clear(cellular_status_entry &entry);
// Slot index of a device name, -1 when it names no slot.
int status_slot_of(const char *device);

// New JSON object of the record; with_port adds "port".
json_object *status_entry_to_json(const cellular_status_entry &entry, int with_port);
// Channel message text (compact JSON without "port").
std::string status_message_text(const cellular_status_entry &entry);
// Fills entry from a channel message. Fields missing are unknown; a field of
// the wrong type, out of range or too long refuses the whole message.
// 1 on success, 0 with the reason in error.
int status_entry_from_message(const char *text, size_t length, cellular_status_entry &entry, char *error,
                              size_t error_size);

// The "cellular"/"status" reply object: {"message": "<JSON array text>"}.
json_object *status_table_reply(const cellular_status_table &table);

// Text of a registration state (27.007 <stat>); "unknown" for others.
const char *registration_text(int code);
// 1 for the registered states, home or roaming.
int registration_is_registered(int code);
int registration_is_roaming(int code);
