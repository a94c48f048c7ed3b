#!/usr/bin/env bash
# End-to-end: a member on another machine (an nbdkit export on a Unix
# socket) added by typing its address into the open-file dialog, beside a
# file, and joined from the window. The output must be the volume, byte for
# byte: an address joined to the dialog's folder would name no file.
#   nbd_member_through_the_window.sh PROGRAM SEEDED_TREE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
seeded_tree=$(realpath "$2")
x_session_start "$(mktemp -d)"
work=$x_work

block=16384
seeded_ext4 "$seeded_tree" 32M "$work/volume.img"
stripe_volume "$block" "$work/volume.img" "$work/disk0.img" "$work/disk1.img"
nbdkit -f -r -U "$work/disk1.sock" file "$work/disk1.img" >"$work/nbdkit.log" 2>&1 &
x_session_serve $!
wait_for test -S "$work/disk1.sock" || fail "nbdkit did not start: $(cat "$work/nbdkit.log")"

mkdir "$work/out"
# Block=6 selects 16 KiB blocks.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=6\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"
program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"
add_images "$window" "$work/disk0.img" "nbd+unix:///?socket=$work/disk1.sock"

click_start "$window"
size=$(stat -c %s "$work/volume.img")
wait_for sh -c "[ \"\$(stat -c %s '$work/out/joined.img' 2>/dev/null)\" = $size ]" ||
    fail "the output never reached its size: $(stat -c %s "$work/out/joined.img" 2>&1)"
program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
cmp "$work/volume.img" "$work/out/joined.img" || fail "the output is not the volume"
echo "PASS"
