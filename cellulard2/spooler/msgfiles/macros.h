// Macro: definitions of an outgoing file and their replacement in a body.
// A list is a run of NUL-terminated "name=value" texts ended by an empty text.
#pragma once

#include <cstddef>

// Adds a Macro: value (the text after the name, untrimmed). A name defined
// again replaces the earlier definition and moves to the end. Returns 0 when
// the line defines nothing or does not fit.
int add_macro(char *macros, const char *value);

// Replaces every name of the list, in list order, in the NUL-terminated text
// whose buffer holds capacity bytes. Returns 1 when a replacement did not fit.
int substitute_macros(char *text, size_t capacity, const char *macros);
