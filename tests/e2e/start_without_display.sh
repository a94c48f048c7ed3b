#!/usr/bin/env bash
# The window started where it cannot open: no display at all, a display that
# cannot be reached, and run.sh over SSH. Each must end with exit code 1 and
# one line naming quillomere-join, never with Qt's abort and a core dump.
#   start_without_display.sh PROGRAM JOIN_PROGRAM RUN_SCRIPT BUILD_DIR
set -euo pipefail

program=$(realpath "$1")
join=$(realpath "$2")
run_script=$(realpath "$3")
build_dir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_refusal NAME COMMAND...: exit code 1, and a last line that says the
# window needs a desktop and names the joiner by its full path.
expect_refusal() {
    local name=$1 status=0
    shift
    (cd "$work" && "$@") >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] || fail "$name: exit code $status; $(cat "$work/err")"
    tail -n1 "$work/err" | grep -q "^quillomere: the window needs a desktop (.*); $join does the same join on the command line\$" ||
        fail "$name: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$name: wrote to standard output: $(cat "$work/out")"
    [ ! -e "$work/QuillomereSetting.ini" ] || fail "$name: a settings file was written"
}

expect_refusal "no display" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "no display: more than one line: $(cat "$work/err")"
expect_refusal "X11 asked for, no DISPLAY" env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program"

# A display that names no server: Qt gets as far as trying it.
free=90
while [ -e "/tmp/.X11-unix/X$free" ] || [ -e "/tmp/.X$free-lock" ]; do
    free=$((free + 1))
done
expect_refusal "unreachable display" env -u WAYLAND_DISPLAY DISPLAY=":$free" QT_QPA_PLATFORM=xcb "$program"

expect_refusal "run.sh" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    QUILL_BUILD_DIR="$build_dir" bash "$run_script"
echo "PASS"
