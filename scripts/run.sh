#!/usr/bin/env bash
# Builds Quillomere (installing what is missing) and starts it in the current
# folder, where it keeps its settings file. Without a display it builds only
# the command-line joiner and says so, since the window cannot open.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
here=$(pwd)
cd "$QUILL_ROOT"
quill_install_deps
dir="${QUILL_BUILD_DIR:-build}"
case "$dir" in
    /*) build="$dir" ;;
    *) build="$QUILL_ROOT/$dir" ;;
esac

# A platform named in QT_QPA_PLATFORM (offscreen, a display of its own) is
# the program's to judge; it checks the same and more before Qt starts.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    QUILL_BUILD_TARGET=quillomere-join quill_build "$dir" >&2
    echo "quillomere: the window needs a desktop (neither DISPLAY nor WAYLAND_DISPLAY is set);" \
        "$build/cli/quillomere-join does the same join on the command line" >&2
    exit 1
fi

quill_build "$dir" >&2
cd "$here"
exec "$build/app/quillomere"
