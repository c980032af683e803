#include "foundation/args.h"

command_line_record command_line;
const char *engine_version = "3.1.21";

void parse_arguments(int, char **) {}
