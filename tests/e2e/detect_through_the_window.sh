#!/usr/bin/env bash
# The layout found from the data, as a user gets it: the members of a real
# striped ext4 volume added in the wrong order with the wrong block size
# selected, Ctrl+D, OK in its report, Start. The output must be the volume,
# byte for byte.
#   detect_through_the_window.sh PROGRAM SEEDED_TREE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
seeded_tree=$(realpath "$2")
x_session_start "$(mktemp -d)"
work=$x_work

# An ext4 volume of files drawn from the tests' seed (QUILL_TEST_SEED),
# striped over three members in 16 KiB blocks.
block=16384
"$seeded_tree" - 8 "$work/stage"
mke2fs -q -F -t ext4 -d "$work/stage" "$work/volume.img" 48M
stripe_volume "$block" "$work/volume.img" "$work/member0.img" "$work/member1.img" \
    "$work/member2.img"
mkdir "$work/out"
# Block=0 selects 512-byte blocks: wrong, as is the order added below.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=0\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"

add_images "$window" "$work/member2.img" "$work/member0.img" "$work/member1.img"

# The report has the window's title too: a second window of that name. The
# progress dialog shown while a slow detection runs has a title of its own.
windows_named_quillomere() { xdotool search --onlyvisible --name '^Quillomere$' | wc -l; }
xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+d
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -ge 2 ]" ||
    fail "no report of the layout found"
# OK is the report's default button.
xdotool key Return
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -eq 1 ]" ||
    fail "the report stayed open"

# "Начать слияние дисков" (start) stands at 252,201, 141 by 25. With the
# layout taken from the data Start asks nothing.
xdotool windowactivate --sync "$window" mousemove --window "$window" 322 213 click 1
size=$(stat -c %s "$work/volume.img")
wait_for sh -c "[ \"\$(stat -c %s '$work/out/joined.img' 2>/dev/null)\" = $size ]" ||
    fail "the output never reached its size: $(stat -c %s "$work/out/joined.img" 2>&1)"
[ "$(windows_named_quillomere)" -eq 1 ] || fail "Start asked although the layout agrees"

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
cmp "$work/volume.img" "$work/out/joined.img" || fail "the output is not the volume"
echo "PASS"
