#!/usr/bin/env bash
# The real program as a user meets it: started in a folder that holds a
# settings file, under an X server with a window manager, and closed through
# the window manager (Alt+F4). It must end with exit code 0 and leave the
# settings file rewritten with the values it loaded.
#   close_through_window_manager.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
x_session_start "$(mktemp -d)"
work=$x_work

# LF line ends, which the program's save turns into CR LF: a file that comes
# back unchanged would prove nothing.
printf '[Settings]\nPath=/srv/образы\nResultFileName=joined.img\nBlock=9\n' \
    >"$work/QuillomereSetting.ini"
expected=$(printf '[Settings]\r\nPath=/srv/образы\r\nResultFileName=joined.img\r\nBlock=9\r\n' | od -An -tx1)

program_start "$program"
window=$(program_window)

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

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"

actual=$(od -An -tx1 "$work/QuillomereSetting.ini")
[ "$actual" = "$expected" ] || fail "settings file differs: $(od -c "$work/QuillomereSetting.ini")"
echo "PASS"
