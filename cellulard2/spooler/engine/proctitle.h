// Argument-list title: overwrites the "MAINPROCESS" placeholder word (or,
// with use_linux_ps_trick, the whole argument area) so that process
// listings tell the engine's processes apart. Arguments are never lengthened.
#pragma once

// Writes the title; see the two forms in proctitle.cpp.
void set_process_title(int argc, char **argv, const char *title);
// use_linux_ps_trick: clears every word and writes "quorad: MAINPROCESS".
void rewrite_argument_list(int argc, char **argv);
