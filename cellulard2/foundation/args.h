// The command line of the engine.
#pragma once

enum { REQUEST_NONE = 0, REQUEST_ENCODE = 1, REQUEST_DECODE = 2 };

struct command_line_record {
    char config_file[4096];
    char infofile[4096];
    char pidfile[4096];
    char logfile[4096];
    char user[65];
    char group[65];
    int terminal;
    char communicate[32];
    char text[512];   // of -E or -D
    int request;      // REQUEST_*
};

extern command_line_record command_line;

// Ends the process for START/STOP, -h, -?, -V, -s and unknown options.
void parse_arguments(int argc, char **argv);
// Version text of the engine.
extern const char *engine_version;
