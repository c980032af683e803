#!/usr/bin/env bash
# Outgoing checks per second, reading one message file, replacing a result block.
set -euo pipefail
"${BUILD_DIR:?}/bench/msgfiles_bench" "${1:-1000}"
