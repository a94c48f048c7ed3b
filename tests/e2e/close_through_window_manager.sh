#!/usr/bin/env bash
# The real program as a user meets it: started in a folder that holds a
# settings file, under an X server with a window manager, and closed through
# the window manager (Alt+F4). It must end with exit code 0 and leave the
# settings file rewritten with the values it loaded.
#   close_through_window_manager.sh PROGRAM
set -euo pipefail

program=$(realpath "$1")
work=$(mktemp -d)
xvfb_pid=
wm_pid=
app_pid=

cleanup() {
    local pid
    for pid in "$app_pid" "$wm_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Polls `$@` every tenth of a second until it succeeds; gives up after a
# minute, which only keeps a broken run from hanging.
wait_for() {
    local tries=600

    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# LF line ends, which the program's save turns into CR LF: a file that comes
# back unchanged would prove nothing.
printf '[Settings]\nPath=/srv/образы\nResultFileName=joined.img\nBlock=9\n' \
    >"$work/QuillomereSetting.ini"
expected=$(printf '[Settings]\r\nPath=/srv/образы\r\nResultFileName=joined.img\r\nBlock=9\r\n' | od -An -tx1)

# -displayfd picks a free display, so that tests running side by side never
# meet on one.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work"
export XDG_RUNTIME_DIR="$work"
unset XAUTHORITY

# The startup command runs once openbox manages windows; a window mapped any
# earlier may be lost to its start.
openbox --sm-disable --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
wm_pid=$!
wait_for test -e "$work/wm-ready" || fail "openbox did not start: $(cat "$work/openbox.log")"

(cd "$work" && QT_QPA_PLATFORM=xcb exec "$program") >"$work/program.log" 2>&1 &
app_pid=$!
wait_for xdotool search --onlyvisible --name '^Quillomere$' || fail "no window appeared; output: $(cat "$work/program.log")"
window=$(xdotool search --onlyvisible --name '^Quillomere$' | head -n1)

geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
[ "$geometry" = "400x230" ] || fail "client area is $geometry, not 400x230"
# The frame's outer corner stands where the program placed it.
wait_for xprop -id "$window" -notype _NET_FRAME_EXTENTS || fail "openbox framed no window"
read -r left _ top _ < <(xprop -id "$window" -notype _NET_FRAME_EXTENTS | sed 's/.*= //; s/,/ /g')
client_x=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left X: *//p')
client_y=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left Y: *//p')
frame="$((client_x - left)),$((client_y - top))"
[ "$frame" = "471,194" ] || fail "window placed at $frame, not 471,194"
# The program's icon, in every size it carries, for title bar and task bar.
icons=$(xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
[ "$icons" = "Icon (16 x 16) Icon (32 x 32) Icon (48 x 48) " ] || fail "window icons: $icons"

xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for sh -c "! kill -0 $app_pid" || fail "the program did not end after Alt+F4"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "exit code $status; output: $(cat "$work/program.log")"

actual=$(od -An -tx1 "$work/QuillomereSetting.ini")
[ "$actual" = "$expected" ] || fail "settings file differs: $(od -c "$work/QuillomereSetting.ini")"
echo "PASS"
