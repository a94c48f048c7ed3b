#!/usr/bin/env bash
# A question that runs long, as a real window manager places it: fifty
# members, each after the first shorter, make Start ask about the ranges left
# to zeros in a text far taller than the 800 pixels of the screen. The dialog
# must stand on the screen whole, frame and buttons included, and its
# default button must answer it.
#   long_question_through_the_window.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
x_session_start "$(mktemp -d)"
work=$x_work

# Fifty members of bytes drawn from a fixed seed; m00.img has 64 blocks of
# 512 bytes, every other one lacks a few blocks' worth at its end.
perl -e '
    srand(20270104);
    for my $i (0 .. 49) {
        my $size = 64 * 512 - ($i == 0 ? 0 : 1000 + 3 * $i);
        open(my $out, ">:raw", sprintf("%s/m%02d.img", $ARGV[0], $i)) or die "$!";
        print $out pack("C*", map { int(rand(256)) } 1 .. $size) or die "write: $!";
        close($out) or die "close: $!";
    }
' "$work"
mkdir "$work/out"
# Block=0 selects 512-byte blocks.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=0\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"

# The open-file dialog starts in the working folder: the names alone do.
names=()
for i in $(seq -w 0 49); do names+=("m$i.img"); done
add_images "$window" "${names[@]}"

# "Начать слияние дисков" (start) stands at 252,201, 141 by 25.
xdotool windowactivate --sync "$window" mousemove --window "$window" 322 213 click 1
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -ge 2 ]" ||
    fail "Start asked nothing; output: $(cat "$work/program.log")"
question=$(xdotool search --onlyvisible --name '^Quillomere$' | grep -vx "$window" | head -n1)

# Where the window manager put it, frame included; once it is mapped and
# placed the numbers stay.
screen_height=$(xwininfo -root | awk '/^  Height:/ { print $2 }')
frame() { xwininfo -frame -id "$question"; }
wait_for sh -c "xwininfo -frame -id $question | grep -q 'Map State: IsViewable'" ||
    fail "the question never showed"
top=$(frame | awk '/Absolute upper-left Y:/ { print $4 }')
height=$(frame | awk '/^  Height:/ { print $2 }')
[ "$top" -ge 0 ] || fail "the question's top is above the screen: $(frame)"
[ $((top + height)) -le "$screen_height" ] ||
    fail "the question runs past the bottom of the ${screen_height}-pixel screen: $(frame)"

# Its default button is "Вернуться" (go back): Return answers it, nothing
# is written.
xdotool windowactivate --sync "$question" key Return
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -eq 1 ]" ||
    fail "the question stayed open"
[ ! -e "$work/out/joined.img" ] || fail "going back wrote the output"

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
echo "PASS"
