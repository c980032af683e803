// Small text helpers working in place on NUL-terminated text, the bounded
// copy, yes/no words, validity periods and THE shell-quoting helper every hook
// command line uses for inserted fields.
#pragma once

#include <cstddef>
#include <string>

char *trim_spaces(char *text);
char *remove_control_chars(char *text);
char *strip_line_end(char *text);
char *remove_empty_lines(char *text);
// Copies src (inside the same text, right of dst) through its NUL to dst.
char *copy_overlapping(char *dst, const char *src);
int is_blank_char(int c);
// Value of one hexadecimal digit (either case), else -1.
int hex_digit_value(int c);
int line_is_blank(const char *text);
// Appends text and separator (may be null) to the heap text *buffer (created when null).
// Returns 0 when memory runs out (the old text stays).
int append_to_heap_text(char **buffer, const char *text, const char *separator);

int yes_no(const char *text);
// 1 yes, 0 no, -1 neither.
int yes_no_check(const char *text);
// Relative validity-period code 0..255, or fallback.
int parse_validity(const char *text, int fallback);

// Single-quoted word for sh: ' becomes '\''.
std::string shell_quote(const char *text);
// Always NUL-terminates (size > 0); returns strlen(src).
size_t copy_text(char *dst, size_t size, const char *src);
// 1 when the number begins with one entry of a prefix list in the stored form:
// NUL-terminated entries, ended by an empty one.
int prefix_list_match(const char *list, const char *number);
