// Language file reader: fills the header-name translations, the date format
// and the yes/no words and characters of foundation/header_names.h. Read once
// by the main process before anything forks.
#pragma once

#include "foundation/header_names.h"

// Reads the file named by the setting language_file; returns the error count.
int load_language_file();
