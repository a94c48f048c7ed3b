#!/usr/bin/env bash
# Builds Quillomere (installing what is missing) and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUILL_ROOT"
quill_install_deps
quill_build "${QUILL_BUILD_DIR:-build}"
program="${QUILL_BUILD_DIR:-build}/app/quillomere"
if [ ! -x "$program" ]; then
    echo "Everything is built; the window program does not exist yet." >&2
    exit 0
fi
exec "$program"
