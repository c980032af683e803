// cellular-bus: calls a method of an object on the local bus and prints the
// reply, as the device's bus tool does:
//   cellular-bus [-s socket] [-t seconds] call <object> <method> [<json arguments>]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <unistd.h>

#include "status/bus.h"

namespace {

const char default_socket[] = "/var/run/cellular.sock";

void usage(FILE *out)
{
    fprintf(out,
            "Usage: cellular-bus [-s <socket>] [-t <seconds>] call <object> <method> [<json arguments>]\n"
            "  -s <socket>   bus socket (default %s)\n"
            "  -t <seconds>  reply time-out (default 30)\n",
            default_socket);
}

// One line: {"key": value, ...} with values as compact JSON.
std::string reply_text(json_object *reply)
{
    const int flags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
    // A reply that is not an object has no keys to space out and is printed compact as it is.
    if (!json_object_is_type(reply, json_type_object))
        return json_object_to_json_string_ext(reply, flags);
    std::string text = "{";
    bool first = true;
    json_object_object_foreach(reply, key, value)
    {
        // The key goes through json-c so that quotes and control characters in it are escaped; the
        // temporary can be put at the end of the pass because text holds a copy.
        json_object *name = json_object_new_string(key);
        text += first ? "" : ", ";
        text += json_object_to_json_string_ext(name, flags);
        text += ": ";
        // json-c holds a JSON null as a null pointer: {"a":1,"b":null} prints as {"a": 1, "b":
        // null}.
        text += value ? json_object_to_json_string_ext(value, flags) : "null";
        json_object_put(name);
        first = false;
    }
    return text + "}";
}

}   // namespace

int main(int argc, char **argv)
{
    const char *socket_path = default_socket;
    int timeout_seconds = 30;
    int opt;
    while ((opt = getopt(argc, argv, "s:t:h")) != -1) {
        switch (opt) {
        case 's': socket_path = optarg; break;
        case 't': {
            char *end = nullptr;
            long value = strtol(optarg, &end, 10);
            // Refuses an empty value, trailing characters as in "5s", and anything outside 1 to
            // 3600. The cap also keeps the product with 1000 below within int: 3600 gives 3600000.
            if (!*optarg || *end || value <= 0 || value > 3600) {
                fprintf(stderr, "cellular-bus: invalid time-out %s\n", optarg);
                return 2;
            }
            timeout_seconds = static_cast<int>(value);
            break;
        }
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    int rest = argc - optind;
    // Counts from the word call: 3 with object and method alone, 4 with arguments.
    if (rest < 3 || rest > 4 || strcmp(argv[optind], "call") != 0) {
        usage(stderr);
        return 2;
    }
    json_object *arguments = nullptr;
    if (rest == 4) {
        arguments = json_tokener_parse(argv[optind + 3]);
        if (!arguments || !json_object_is_type(arguments, json_type_object)) {
            fprintf(stderr, "cellular-bus: the arguments must be a JSON object\n");
            json_object_put(arguments);
            return 2;
        }
    }
    json_object *reply = nullptr;
    int status =
        bus_call(socket_path, argv[optind + 1], argv[optind + 2], arguments, timeout_seconds * 1000, &reply);
    json_object_put(arguments);
    if (status != BUS_OK) {
        fprintf(stderr, "Command failed: %s\n", bus_status_text(status));
        // The bus status doubles as the exit code, so a missing method exits with 3; nothing goes
        // to stdout.
        return status;
    }
    // A successful call may have no reply object; then nothing is printed and the exit code is 0.
    if (reply)
        printf("%s\n", reply_text(reply).c_str());
    json_object_put(reply);
    return 0;
}
