#include "status/status_entry.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "foundation/text.h"

const char status_topic[] = "cellular/data";
const char *const status_slot_names[STATUS_SLOTS] = {"LTE1", "LTE2"};

namespace {

enum field_kind { FIELD_TEXT, FIELD_INT, FIELD_FLAG };

struct field_spec {
    const char *key;
    field_kind kind;
    size_t offset;
    size_t size;    // text buffer size
    int min, max;   // accepted range of an integer
};

#define TEXT_FIELD(name)                                                                                     \
    {                                                                                                        \
#name, FIELD_TEXT, offsetof(cellular_status_entry, name), sizeof(cellular_status_entry::name), 0, 0  \
    }
#define INT_FIELD(name, lo, hi)                                                                              \
    {                                                                                                        \
#name, FIELD_INT, offsetof(cellular_status_entry, name), 0, lo, hi                                   \
    }
#define FLAG_FIELD(name)                                                                                     \
    {                                                                                                        \
#name, FIELD_FLAG, offsetof(cellular_status_entry, name), 0, 0, 1                                    \
    }

// Record order of the JSON form; "port" is left out of channel messages.
const field_spec fields[] = {
    TEXT_FIELD(imei),
    INT_FIELD(rssi, -150, 0),
    TEXT_FIELD(net_type),
    TEXT_FIELD(registration),
    INT_FIELD(registration_code, 0, 255),
    FLAG_FIELD(data_connectivity),
    FLAG_FIELD(roaming),
    TEXT_FIELD(plmn_description),
    TEXT_FIELD(plmn_code),
    TEXT_FIELD(device),
    TEXT_FIELD(port),
    TEXT_FIELD(band),
    TEXT_FIELD(sim_status),
    INT_FIELD(temperature, -100, 200),
};

char *text_at(cellular_status_entry &e, const field_spec &f)
{
    return reinterpret_cast<char *>(&e) + f.offset;
}

const char *text_at(const cellular_status_entry &e, const field_spec &f)
{
    return reinterpret_cast<const char *>(&e) + f.offset;
}

int *int_at(cellular_status_entry &e, const field_spec &f)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(&e) + f.offset);
}

int int_at(const cellular_status_entry &e, const field_spec &f)
{
    return *reinterpret_cast<const int *>(reinterpret_cast<const char *>(&e) + f.offset);
}

const int json_flags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

}   // namespace

void status_entry_clear(cellular_status_entry &entry)
{
    memset(&entry, 0, sizeof entry);
    entry.rssi = status_unknown;
    entry.registration_code = status_unknown;
    entry.temperature = status_unknown;
}

int status_slot_of(const char *device)
{
    for (int i = 0; i < STATUS_SLOTS; i++)
        if (strcmp(device, status_slot_names[i]) == 0)
            return i;
    return -1;
}

json_object *status_entry_to_json(const cellular_status_entry &entry, int with_port)
{
    json_object *obj = json_object_new_object();
    for (const field_spec &f : fields) {
        if (!with_port && strcmp(f.key, "port") == 0)
            continue;
        json_object *value = nullptr;
        switch (f.kind) {
        case FIELD_TEXT: value = json_object_new_string(text_at(entry, f)); break;
        case FIELD_INT:
            if (int_at(entry, f) != status_unknown)
                value = json_object_new_int(int_at(entry, f));
            break;
        case FIELD_FLAG: value = json_object_new_boolean(int_at(entry, f) != 0); break;
        }
        json_object_object_add(obj, f.key, value);
    }
    return obj;
}

std::string status_message_text(const cellular_status_entry &entry)
{
    json_object *obj = status_entry_to_json(entry, 0);
    std::string text = json_object_to_json_string_ext(obj, json_flags);
    json_object_put(obj);
    return text;
}

int status_entry_from_message(const char *text, size_t length, cellular_status_entry &entry, char *error,
                              size_t error_size)
{
    status_entry_clear(entry);
    error[0] = 0;
    json_tokener *tok = json_tokener_new();
    json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
    size_t used = obj ? tok->char_offset : 0;
    json_tokener_free(tok);
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        snprintf(error, error_size, "not a JSON object");
        json_object_put(obj);
        return 0;
    }
    while (used < length && is_blank_char(text[used]))
        used++;
    if (used < length) {
        snprintf(error, error_size, "text after the JSON object");
        json_object_put(obj);
        return 0;
    }
    int ok = 1;
    for (const field_spec &f : fields) {
        if (strcmp(f.key, "port") == 0)
            continue;   // the port is the main process's own knowledge
        json_object *value = nullptr;
        if (!json_object_object_get_ex(obj, f.key, &value) || !value)
            continue;
        if (f.kind == FIELD_TEXT) {
            if (!json_object_is_type(value, json_type_string) ||
                static_cast<size_t>(json_object_get_string_len(value)) >= f.size) {
                snprintf(error, error_size, "bad value of %s", f.key);
                ok = 0;
                break;
            }
            copy_text(text_at(entry, f), f.size, json_object_get_string(value));
        } else if (f.kind == FIELD_INT) {
            int64_t n = json_object_get_int64(value);
            if (!json_object_is_type(value, json_type_int) || n < f.min || n > f.max) {
                snprintf(error, error_size, "bad value of %s", f.key);
                ok = 0;
                break;
            }
            *int_at(entry, f) = static_cast<int>(n);
        } else {
            if (!json_object_is_type(value, json_type_boolean)) {
                snprintf(error, error_size, "bad value of %s", f.key);
                ok = 0;
                break;
            }
            *int_at(entry, f) = json_object_get_boolean(value) ? 1 : 0;
        }
    }
    json_object_put(obj);
    if (ok && status_slot_of(entry.device) < 0) {
        snprintf(error, error_size, "unknown device \"%.31s\"", entry.device);
        ok = 0;
    }
    if (!ok)
        status_entry_clear(entry);
    return ok;
}

json_object *status_table_reply(const cellular_status_table &table)
{
    json_object *records = json_object_new_array();
    for (int i = 0; i < STATUS_SLOTS; i++)
        if (table.present[i])
            json_object_array_add(records, status_entry_to_json(table.entry[i], 1));
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "message",
                           json_object_new_string(json_object_to_json_string_ext(records, json_flags)));
    json_object_put(records);
    return reply;
}

const char *registration_text(int code)
{
    switch (code) {
    case 0: return "not registered";
    case 1: return "home";
    case 2: return "searching";
    case 3: return "denied";
    case 5: return "roaming";
    case 6: return "home, SMS only";
    case 7: return "roaming, SMS only";
    case 8: return "emergency only";
    case 9: return "home, CSFB not preferred";
    case 10: return "roaming, CSFB not preferred";
    default: return "unknown";
    }
}

int registration_is_registered(int code)
{
    return code == 1 || code == 5 || code == 6 || code == 7 || code == 9 || code == 10;
}

int registration_is_roaming(int code)
{
    return code == 5 || code == 7 || code == 10;
}
