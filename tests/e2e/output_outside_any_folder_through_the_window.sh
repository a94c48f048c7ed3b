#!/usr/bin/env bash
# End-to-end: the first start, with no output folder chosen yet, and Start:
# the output would land at the root of the file system, so the window asks
# first, and Return (its default, No) writes nothing there.
#   output_outside_any_folder_through_the_window.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
x_session_start "$(mktemp -d)"
work=$x_work

head -c 65536 /dev/zero | tr '\0' 'a' >"$work/a.img"
head -c 65536 /dev/zero | tr '\0' 'b' >"$work/b.img"
# No folder, as at a first start; a name of its own, so that no other
# program's file at the root is taken for this one's.
name="quill-e2e-$$-$RANDOM.img"
[ ! -e "/$name" ] || fail "/$name is there before the test"
printf '[Settings]\r\nResultFileName=%s\r\n' "$name" >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"
# One at a time: with both names typed at once the completer's list can
# show at Return and take the last name for the whole field.
add_images "$window" "$work/a.img"
add_images "$window" "$work/b.img"

click_start "$window"
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -ge 2 ]" ||
    { rm -f "/$name"; fail "no question before writing /$name"; }
xdotool key Return
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -eq 1 ]" ||
    fail "the question stayed open"
if [ -e "/$name" ]; then
    rm -f "/$name"
    fail "the output was written at the root after No"
fi

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
echo "PASS"
