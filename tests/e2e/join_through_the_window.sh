#!/usr/bin/env bash
# One whole join done as a user does it: the real program under an X server
# with a window manager, two member images added through the open-file
# dialog, Start clicked, the window closed once the output is complete. The
# output must be the volume the members were cut from, byte for byte.
#   join_through_the_window.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
x_session_start "$(mktemp -d)"
work=$x_work

# A volume of 300 stripes of two 4 KiB blocks, cut into its two members.
block=4096
head -c $((300 * 2 * block)) /dev/urandom >"$work/volume.img"
stripe_volume "$block" "$work/volume.img" "$work/member0.img" "$work/member1.img"
mkdir "$work/out"
# Block=3 selects 4 KiB blocks.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=3\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"

add_images "$window" "$work/member0.img" "$work/member1.img"

# "Начать слияние дисков" (start) stands at 252,201, 141 by 25.
xdotool windowactivate --sync "$window" mousemove --window "$window" 322 213 click 1
size=$((300 * 2 * block))
wait_for sh -c "[ \"\$(stat -c %s '$work/out/joined.img' 2>/dev/null)\" = $size ]" ||
    fail "the output never reached its size: $(stat -c %s "$work/out/joined.img" 2>&1)"

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
cmp "$work/volume.img" "$work/out/joined.img" || fail "the output is not the volume"
echo "PASS"
