#!/usr/bin/env bash
# The concatenation storage: seconds per arriving part with 250 and 1,000
# parts of sets that never complete waiting, and the peak memory.
# Measured (Release, x86-64 developer machine, 100 arrivals): with 1,000
# waiting, 0.0150 s per part when each arrival decoded every waiting line and
# rewrote the whole storage; 0.0043 s once it reads the storage once and
# appends its line (mostly the fdatasync of the append).
set -euo pipefail
"${BUILD_DIR:?}/bench/concat_bench" "${1:-50}"
