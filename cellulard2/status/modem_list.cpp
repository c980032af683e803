#include "status/modem_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"

int read_modem_list(const char *path, char ports[STATUS_SLOTS][STATUS_PORT_TEXT], char *error,
                    size_t error_size)
{
    for (int i = 0; i < STATUS_SLOTS; i++)
        ports[i][0] = 0;
    error[0] = 0;
    std::string text;
    if (!path[0]) {
        snprintf(error, error_size, "no modem list configured");
        return 0;
    }
    if (sys_read_file(path, text, 1u << 20) < 0) {
        snprintf(error, error_size, "cannot read the modem list %.200s: %s", path, strerror(errno));
        return 0;
    }
    json_object *root = json_tokener_parse(text.c_str());
    json_object *table = nullptr;
    if (!root || !json_object_object_get_ex(root, "modem_table", &table) ||
        !json_object_is_type(table, json_type_object)) {
        snprintf(error, error_size, "modem list %.200s has no modem_table object", path);
        json_object_put(root);
        return 0;
    }
    for (int i = 0; i < STATUS_SLOTS; i++) {
        json_object *modem = nullptr, *at = nullptr;
        if (json_object_object_get_ex(table, status_slot_names[i], &modem) &&
            json_object_is_type(modem, json_type_object) && json_object_object_get_ex(modem, "at", &at) &&
            json_object_is_type(at, json_type_string) &&
            static_cast<size_t>(json_object_get_string_len(at)) < STATUS_PORT_TEXT)
            copy_text(ports[i], STATUS_PORT_TEXT, json_object_get_string(at));
    }
    json_object_put(root);
    return 1;
}

void resolve_status_ports(const char *list_path, char ports[STATUS_SLOTS][STATUS_PORT_TEXT])
{
    char error[300];
    if (!read_modem_list(list_path, ports, error, sizeof error))
        write_log(6, 0, "Status service: %s, using the configured devices", error);
    for (int i = 0; i < STATUS_SLOTS; i++) {
        if (ports[i][0])
            continue;
        for (const device_settings_record &dev : device_settings)
            if (strcmp(dev.name, status_slot_names[i]) == 0 && strlen(dev.device) < STATUS_PORT_TEXT)
                copy_text(ports[i], STATUS_PORT_TEXT, dev.device);
    }
}
