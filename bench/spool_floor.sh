#!/usr/bin/env bash
# The spool's own file steps per message done bare (tmpfs, as on the device): the
# floor under the send path's CPU figure of field.sh.
set -euo pipefail
base=$(mktemp -d "${TMPDIR_BENCH:-/dev/shm}/cd2-floor-XXXXXX")
trap 'rm -rf "$base"' EXIT
"${BUILD_DIR:?}/bench/spool_floor" "$base" "${1:-5000}"
