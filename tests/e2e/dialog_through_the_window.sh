#!/usr/bin/env bash
# The open-file dialog as a user meets it under a real X server and window
# manager: reopened, its remembered name is selected, so typing replaces it;
# a name that exists nowhere is taken (Start then reports it); and the name
# completer's list closes with the dialog, so the next click in the window
# reaches the window.
#   dialog_through_the_window.sh PROGRAM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
x_session_start "$(mktemp -d)"
work=$x_work
mkdir "$work/images"
for name in member0.img member1.img; do
    head -c 8192 /dev/urandom >"$work/images/$name"
done

mkdir "$work/out"
# Block=0 selects 512-byte blocks.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=0\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)

dialog_title='^Open existing file$'
open_dialog() {
    xdotool windowactivate --sync "$window"
    # "Добавить" (add) stands at 321,88, 75 by 25, in the client area.
    xdotool mousemove --window "$window" 358 100 click 1
    wait_for xdotool search --onlyvisible --name "$dialog_title" || fail "no open-file dialog"
    dialog=$(xdotool search --onlyvisible --name "$dialog_title" | head -n1)
    xdotool windowactivate --sync "$dialog"
}
wait_dialog_closed() {
    wait_for sh -c "! xdotool search --onlyvisible --name '$dialog_title'" ||
        fail "the open-file dialog stayed open"
}
# 1. The first image, typed in full: the dialog remembers it.
open_dialog
xdotool type --delay 20 "$work/images/member0.img"
xdotool key Return
wait_dialog_closed

# 2. Reopened in images/ with "member0.img" in the field: typing a name
#    replaces it. Typed key by key, the completer offers "member1.img" on the
#    way; Return may first complete, then confirm.
open_dialog
sleep 0.5 # the dialog selects the name once it is shown; a user reads first
xdotool type --delay 60 "member1.img"
xdotool key Return
if ! wait_for sh -c "! xdotool search --onlyvisible --name '$dialog_title'"; then
    xdotool key Return
fi
wait_dialog_closed

# 3. Right away a click in the window: it must reach the Add button and open
#    the dialog again, not be swallowed by a completer list left behind.
xdotool mousemove --window "$window" 358 100 click 1
wait_for xdotool search --onlyvisible --name "$dialog_title" ||
    fail "the click after the dialog closed did not reach the window"
dialog=$(xdotool search --onlyvisible --name "$dialog_title" | head -n1)
xdotool windowactivate --sync "$dialog"
# A name that exists nowhere is taken as it is.
xdotool key ctrl+a
xdotool type --delay 20 "$work/images/gone.img"
xdotool key Return
wait_dialog_closed

# The name was taken while nothing had that name; by the time Start is
# clicked the file is there, so the join shows the list held exactly
# member0, member1 and gone, in that order.
head -c 8192 /dev/urandom >"$work/images/gone.img"
# "Начать слияние дисков" (start) stands at 252,201, 141 by 25.
xdotool windowactivate --sync "$window" mousemove --window "$window" 322 213 click 1
wait_for sh -c "[ \"\$(stat -c %s '$work/out/joined.img' 2>/dev/null)\" = $((3 * 8192)) ]" ||
    fail "the output never reached its size: $(stat -c %s "$work/out/joined.img" 2>&1)"
program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
perl -e '
    my ($block, @members) = @ARGV;
    my @in = map { open(my $fh, "<:raw", $_) or die "$_: $!"; $fh } @members;
    my $data;
    while (1) {
        my $any = 0;
        for my $fh (@in) { if (read($fh, $data, $block)) { print $data; $any = 1; } }
        last unless $any;
    }
' 512 "$work/images/member0.img" "$work/images/member1.img" "$work/images/gone.img" \
    >"$work/expected.img"
cmp "$work/expected.img" "$work/out/joined.img" ||
    fail "the list did not hold member0, member1 and gone.img in that order"
echo "PASS"
