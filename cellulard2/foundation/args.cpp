#include "foundation/args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "foundation/settings.h"
#include "foundation/text.h"

command_line_record command_line;
const char *engine_version = "3.1.21";

static void print_usage(FILE *out, const char *program)
{
    fprintf(out,
            "Usage: %s [options]\n"
            "  -c<file>   configuration file (default /var/quorad.conf)\n"
            "  -i<file>   info file\n"
            "  -p<file>   pid file\n"
            "  -l<file>   log file (1 standard output, 2 standard error)\n"
            "  -u<user>   run as this user\n"
            "  -g<group>  run as this group\n"
            "  -t         terminal mode, do not detach\n"
            "  -n<word>   placeholder for the process title\n"
            "  -C<name>   talk to the modem <name> (communicate mode)\n"
            "  -E<text>   encode text to packed 7-bit hex and exit\n"
            "  -D<text>   decode packed 7-bit hex and exit\n"
            "  -s         status monitor\n"
            "  -V         print the version and exit\n"
            "  -h, -?     print this help and exit\n",
            program);
}

// Copies an option value; a value that does not fit ends the process.
static void take_value(char *field, size_t size, const char *value, char option)
{
    if (strlen(value) >= size) {
        fprintf(stderr, "Value of option -%c is too long (at most %zu characters).\n", option, size - 1);
        exit(1);
    }
    copy_text(field, size, value);
}

void parse_arguments(int argc, char **argv)
{
    memset(&command_line, 0, sizeof command_line);
    copy_text(command_line.config_file, sizeof command_line.config_file, "/var/quorad.conf");
    const char *program = argc > 0 && argv[0] ? argv[0] : "quorad";

    for (int i = 1; i < argc; i++)
        if (strcasecmp(argv[i], "START") == 0 || strcasecmp(argv[i], "STOP") == 0) {
            fprintf(stderr,
                    "Invalid option for quorad: %s. Use the quo3 script (or equivalent) "
                    "for start and stop operations.\n",
                    argv[i]);
            exit(0);
        }

    optind = 0;   // full reset, so a second parse starts afresh
    opterr = 0;
    int c;
    // optopt stays 0 for the listed option -?, and names the character of an unknown one.
    while ((optopt = 0, c = getopt(argc, argv, "ast?hc:D:E:Vi:p:l:n:u:g:C:")) != -1) {
        switch (c) {
        case 'a': break;
        case 's': printf("Status monitor is not included in this compilation.\n"); exit(0);
        case 't': command_line.terminal = 1; break;
        case 'h': print_usage(stdout, program); exit(0);
        case 'c': take_value(command_line.config_file, sizeof command_line.config_file, optarg, 'c'); break;
        case 'D':
        case 'E':
            take_value(command_line.text, sizeof command_line.text, optarg, (char)c);
            command_line.request = c == 'E' ? REQUEST_ENCODE : REQUEST_DECODE;
            break;
        case 'V': printf("Version %s\n", engine_version); exit(0);
        case 'i': take_value(command_line.infofile, sizeof command_line.infofile, optarg, 'i'); break;
        case 'p': take_value(command_line.pidfile, sizeof command_line.pidfile, optarg, 'p'); break;
        case 'l': take_value(command_line.logfile, sizeof command_line.logfile, optarg, 'l'); break;
        case 'n': break;
        case 'u': take_value(command_line.user, sizeof command_line.user, optarg, 'u'); break;
        case 'g': take_value(command_line.group, sizeof command_line.group, optarg, 'g'); break;
        case 'C': take_value(command_line.communicate, sizeof command_line.communicate, optarg, 'C'); break;
        case '?':
        default:
            if (optopt == 0 || optopt == '?') {
                print_usage(stdout, program);
                exit(0);
            }
            if (optopt && strchr("cDEiplnugC", optopt))
                fprintf(stderr, "Option -%c needs a value.\n", optopt);
            else
                fprintf(stderr, "Unknown option: -%c\n", optopt ? optopt : '?');
            print_usage(stderr, program);
            exit(1);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unexpected argument: %s\n", argv[optind]);
        print_usage(stderr, program);
        exit(1);
    }
    copy_text(config_file, sizeof config_file, command_line.config_file);
}
