#!/usr/bin/env bash
# Builds Quillomere (installing what is missing) and starts it in the current
# folder, where it keeps its settings file.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
here=$(pwd)
cd "$QUILL_ROOT"
quill_install_deps
dir="${QUILL_BUILD_DIR:-build}"
quill_build "$dir" >&2
case "$dir" in
    /*) program="$dir/app/quillomere" ;;
    *) program="$QUILL_ROOT/$dir/app/quillomere" ;;
esac
cd "$here"
exec "$program"
