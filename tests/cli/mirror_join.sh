#!/bin/bash
# quillomere-join and quillomere-mount on RAID-1 copies of a real ext4
# volume: a copy missing, a stale copy (exit 5, the copies named), and a copy
# that fails to read (nbdkit's ddrescue filter behind nbdfuse) read from
# another.
# Usage: mirror_join.sh JOIN MOUNT SEEDED_TREE
set -euo pipefail
join=$(realpath "$1")
mount_program=$(realpath "$2")
seeded_tree=$(realpath "$3")

work=$(mktemp -d /tmp/quill-mirror.XXXXXX)
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do
        fusermount3 -u -q "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A 12 MiB ext4 volume of files drawn from the tests' seed, behind 1 MiB of
# md's superblock area on every copy.
"$seeded_tree" - 4 files
mke2fs -q -t ext4 -b 1024 -d files volume.img 12M
for m in a b c; do
    { head -c 1048576 /dev/zero; cat volume.img; } > $m
done

"$join" -q -l 1 -b 64K --offset 1M -o out.img a b c || fail "three copies: exit $?"
cmp out.img volume.img || fail "three copies: output differs"
"$join" -q -l 1 -b 64K --offset 1M -o out.img missing b c || fail "the first missing: exit $?"
cmp out.img volume.img || fail "the first missing: output differs"
"$join" -q -l 1 -b 64K --offset 1M -o out.img missing b missing || fail "one copy left: exit $?"
cmp out.img volume.img || fail "one copy left: output differs"

# A copy whose data area starts elsewhere (--member-offset), and an area
# the first copy's mapfile leaves unread: read from that copy, where its
# own data area puts the same bytes, by the join and the mount.
{ head -c 2097152 /dev/zero; cat volume.img; } > far
cp a holes
dd if=/dev/zero of=holes bs=1 seek=$((1048576 + 500000)) count=3000 conv=notrunc status=none
size=$(stat -c %s holes)
printf '0 +\n0 %d +\n%d 3000 -\n%d %d +\n' $((1048576 + 500000)) $((1048576 + 500000)) \
    $((1048576 + 503000)) $((size - 1048576 - 503000)) > holes.map
"$join" -q -l 1 -b 64K --offset 1M --member-offset far=2M --member-mapfile holes=holes.map \
    -o out.img holes far 2>offset.log || fail "a copy at its own offset: exit $? $(cat offset.log)"
cmp out.img volume.img || fail "a copy at its own offset: the unread area not read from it"
mkdir offset-mnt
"$mount_program" -l 1 -b 64K --offset 1M --member-offset far=2M --member-mapfile holes=holes.map \
    holes far offset-mnt || fail "the mount of a copy at its own offset: exit $?"
mounts+=("$work/offset-mnt")
cmp offset-mnt/joined.img volume.img || fail "the mount: the unread area not read from the copy"
fusermount3 -u offset-mnt

# A stale copy: exit 5, the row and the copies named, the first copy's data.
cp b stale
printf 'STALE' | dd of=stale bs=1 seek=$((1048576 + 200000)) conv=notrunc status=none
set +e
"$join" -q -l 1 -b 64K --offset 1M -o out.img a stale 2>stale.log
code=$?
set -e
[ "$code" = 5 ] || fail "a stale copy: exit $code, not 5"
grep -q "the copies do not match in 1 row" stale.log || fail "no mismatch reported: $(cat stale.log)"
grep -q 'row 3: output bytes 196608-262143, bytes 1245184-1310719 of "a", "stale" differ' stale.log \
    || fail "the row and the copies are not named: $(cat stale.log)"
cmp out.img volume.img || fail "a stale second copy: the first copy's data not written"
# Beside a missing copy the other two are still compared.
set +e
"$join" -q -l 1 -b 64K --offset 1M -o out.img missing b stale 2>stale.log
code=$?
set -e
[ "$code" = 5 ] || fail "a stale copy beside a missing one: exit $code, not 5"
grep -q '"b", "stale" differ' stale.log || fail "the copies are not named: $(cat stale.log)"

# A copy served with 4 KiB unreadable at 300 KiB of its data: read from
# another copy, exactly, by the join and the mount.
size=$(stat -c %s a)
printf '0 +\n0 %d +\n%d 4096 -\n%d %d +\n' $((1048576 + 300 * 1024)) $((1048576 + 300 * 1024)) \
    $((1048576 + 304 * 1024)) $((size - 1048576 - 304 * 1024)) > bad.map
dir=$work/disk-a
mkdir -p "$dir"
nbdfuse -r -P "$dir.pid" "$dir/disk" --command nbdkit -s --exit-with-parent -r \
    --filter=ddrescue file "$work/a" ddrescue-mapfile="$work/bad.map" 2>"$dir.log" &
mounts+=("$dir")
for _ in $(seq 100); do
    [ -s "$dir.pid" ] && [ -e "$dir/disk" ] && break
    sleep 0.1
done
[ -e "$dir/disk" ] || fail "nbdfuse did not start: $(cat "$dir.log")"
"$join" -q -l 1 -b 64K --offset 1M -o out.img "$dir/disk" b 2>rebuilt.log \
    || fail "one copy unreadable: exit $?"
cmp out.img volume.img || fail "one copy unreadable: not read from the other"
grep -q "4096 bytes could not be read and were read from another copy" rebuilt.log \
    || fail "the area read from another copy is not said: $(cat rebuilt.log)"
mkdir mnt
"$mount_program" -l 1 -b 64K --offset 1M "$dir/disk" b mnt || fail "the mount: exit $?"
mounts+=("$work/mnt")
cmp mnt/joined.img volume.img || fail "the mount: not read from the other copy"
fusermount3 -u mnt
echo "mirror joins: byte-exact"
