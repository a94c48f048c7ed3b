#!/usr/bin/env bash
# End-to-end: a striped set whose second member has a sector no read gives
# (nbdkit's ddrescue filter, shown as a file by nbdfuse), joined from the
# window: Start, "Записать нули и продолжить" at the question, Close in the
# end dialog. The output must be the volume with zeros in that sector's
# place alone, and the mapfile beside it must say so to ddrescuelog.
#   bad_sector_through_the_window.sh PROGRAM SEEDED_TREE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

program=$(realpath "$1")
seeded_tree=$(realpath "$2")
x_session_start "$(mktemp -d)"
work=$x_work

block=65536
seeded_ext4 "$seeded_tree" 32M "$work/volume.img"
stripe_volume "$block" "$work/volume.img" "$work/disk0.img" "$work/disk1.img"
# Bytes 200704-201215 of the second member: block 3 of it, 4096 bytes in,
# which lands in the output at 3 * 128 KiB + 64 KiB + 4096.
bad=200704
at=$((3 * 2 * block + block + 4096))
size=$(stat -c %s "$work/disk1.img")
printf '# Mapfile\n0x0 + 1\n0x0 %#x +\n%#x 0x200 -\n%#x %#x +\n' "$bad" "$bad" $((bad + 512)) \
    $((size - bad - 512)) >"$work/disk1.served.map"
mkdir "$work/served"
nbdfuse -r "$work/served/disk1" [ nbdkit --exit-with-parent -r --filter=ddrescue file \
    "$work/disk1.img" "ddrescue-mapfile=$work/disk1.served.map" ] >"$work/nbdfuse.log" 2>&1 &
x_session_serve $! "$work/served"
wait_for test -s "$work/served/disk1" || fail "nbdfuse did not serve: $(cat "$work/nbdfuse.log")"
if cmp -s -n 1024 -i $bad "$work/served/disk1" "$work/disk1.img" 2>/dev/null; then
    fail "the bad sector reads"
fi

mkdir "$work/out"
# Block=12 selects 64 KiB blocks.
printf '[Settings]\r\nPath=%s\r\nResultFileName=joined.img\r\nBlock=12\r\n' "$work/out" \
    >"$work/QuillomereSetting.ini"
program_start "$program"
window=$(program_window)
xdotool windowactivate --sync "$window"
add_images "$window" "$work/disk0.img" "$work/served/disk1"

click_start "$window"
wait_for sh -c "[ \$(xdotool search --onlyvisible --name '^Quillomere\$' | wc -l) -ge 2 ]" ||
    fail "no question at the unreadable sector; output: $(cat "$work/program.log")"
question=$(xdotool search --onlyvisible --name '^Quillomere$' | grep -vx "$window" | head -n1)
# "Остановить" (stop) has the focus as the default; the other button is one
# Tab away.
xdotool windowactivate --sync "$question" key Tab key space
close_end_dialog

program_close "$window"
[ "$app_status" -eq 0 ] || fail "exit code $app_status; output: $(cat "$work/program.log")"
cp "$work/volume.img" "$work/expected.img"
dd if=/dev/zero of="$work/expected.img" bs=512 count=1 seek=$((at / 512)) conv=notrunc status=none
cmp "$work/expected.img" "$work/out/joined.img" ||
    fail "the output is not the volume with one sector of zeros"
summary=$(ddrescuelog -t "$work/out/joined.img.map") ||
    fail "ddrescuelog refuses the mapfile: $(cat "$work/out/joined.img.map")"
grep -Eq 'bad-sector: +512 B, +in +1 area' <<<"$summary" ||
    fail "the mapfile does not mark the one sector bad: $summary"
grep -q "^$(printf '0x%08X' "$at")  0x00000200  -$" "$work/out/joined.img.map" ||
    fail "the mapfile marks another place bad: $(cat "$work/out/joined.img.map")"
echo "PASS"
