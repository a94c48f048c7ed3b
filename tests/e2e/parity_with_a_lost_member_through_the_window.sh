#!/usr/bin/env bash
# End-to-end: a RAID-5 of four members with one lost, joined from the window
# as a user would: the three images left added in the wrong order, Ctrl+D,
# OK in its report (the detection places the lost member), Start, Close in
# the end dialog. The output must be the volume, byte for byte.
#   parity_with_a_lost_member_through_the_window.sh PROGRAM SEEDED_TREE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
seeded_tree=$(realpath "$2")
x_session_start "$(mktemp -d)"
work=$x_work

# md's left-symmetric rotation: row r keeps its parity on member
# N-1-(r mod N), and its data blocks follow it, wrapping round.
stripe_parity() {
    perl -e '
        my ($block, $volume, @members) = @ARGV;
        my $n = @members;
        open(my $in, "<:raw", $volume) or die "$volume: $!";
        my @out = map { open(my $fh, ">:raw", $_) or die "$_: $!"; $fh } @members;
        for (my $row = 0; ; $row++) {
            my @data;
            for my $i (1 .. $n - 1) {
                my $got = read($in, my $data, $block) // die "read: $!";
                last if $got == 0;
                push @data, $data . ("\0" x ($block - $got));
            }
            last unless @data;
            push @data, "\0" x $block while @data < $n - 1;
            my $parity = "\0" x $block;
            $parity ^= $_ for @data;
            my $p = $n - 1 - ($row % $n);
            my @row;
            $row[$p] = $parity;
            $row[($p + 1 + $_) % $n] = $data[$_] for 0 .. $n - 2;
            print { $out[$_] } $row[$_] or die "write: $!" for 0 .. $n - 1;
        }
        close($_) or die "close: $!" for @out;
    ' "$@"
}

# An ext4 volume of files drawn from the tests' seed, 64 KiB chunks.
seeded_ext4 "$seeded_tree" 48M "$work/volume.img"
stripe_parity 65536 "$work/volume.img" "$work/disk0.img" "$work/disk1.img" "$work/disk2.img" \
    "$work/disk3.img"
rm "$work/disk2.img" # the dead disk
mkdir "$work/out"
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=0\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"

program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"
add_images "$window" "$work/disk3.img" "$work/disk0.img" "$work/disk1.img"

xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+d
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -ge 2 ]" ||
    fail "no report of the layout found"
# OK is the report's default button.
xdotool key Return
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -eq 1 ]" ||
    fail "the report stayed open"
[ -z "${QUILL_E2E_SCREENSHOT:-}" ] || xwd -root -silent >"$QUILL_E2E_SCREENSHOT"

click_start "$window"
close_end_dialog

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
cmp "$work/volume.img" "$work/out/joined.img" || fail "the output is not the volume"
[ ! -e "$work/out/joined.img.map" ] || fail "a mapfile, although nothing was lost"
echo "PASS"
