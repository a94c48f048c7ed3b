#!/bin/bash
# quillomere-join on RAID-5 members made from a real ext4 volume: every
# rotation, a missing member, a stale member, members that fail to read
# (nbdkit's ddrescue filter behind nbdfuse) and ddrescue member mapfiles.
# Usage: parity_join.sh JOIN STRIPER SEEDED_TREE
set -euo pipefail
join=$(realpath "$1")
striper=$(realpath "$2")
seeded_tree=$(realpath "$3")

work=$(mktemp -d /tmp/quill-parity.XXXXXX)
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
# The bad-sector areas ddrescuelog counts in a mapfile.
bad_areas() { ddrescuelog -t "$1" | awk '/bad-sector:/ { print $(NF-3) }'; }

# A 12 MiB ext4 volume of files drawn from the tests' seed (QUILL_TEST_SEED),
# and one of 300000 bytes, their start, to read back.
"$seeded_tree" - 4 files
find files -type f -print0 | LC_ALL=C sort -z | xargs -0 cat > binary
truncate -s 300000 binary
mv binary files/binary
mke2fs -q -t ext4 -b 1024 -d files volume.img 12M

# The volume zero-padded to whole rows of `rowBytes`.
padded() {
    local rowBytes=$1 size
    size=$(stat -c %s volume.img)
    cp volume.img expected.img
    truncate -s $(( (size + rowBytes - 1) / rowBytes * rowBytes )) expected.img
}

# layout members block offset
cases=(
    "left-symmetric 3 512 0"
    "left-asymmetric 4 65536 1048576"
    "right-symmetric 5 4096 8192"
    "right-asymmetric 8 1048576 0"
    "ls 6 131072 4096"
)
for c in "${cases[@]}"; do
    read -r layout n block offset <<<"$c"
    full=$layout
    [ "$layout" = ls ] && full=left-symmetric
    "$striper" volume.img "$n" "$block" "$full" "$offset" m
    padded $(( block * (n - 1) ))
    members=(); for ((i = 0; i < n; i++)); do members+=("m$i"); done
    "$join" -q -l 5 --layout "$layout" -b "$block" --offset "$offset" -o out.img "${members[@]}" \
        || fail "$c: exit $?"
    cmp out.img expected.img || fail "$c: output differs"
    # Each member in turn lost: rebuilt from the others.
    for ((gone = 0; gone < n; gone++)); do
        given=("${members[@]}"); given[$gone]=missing
        "$join" -q -l 5 --layout "$layout" -b "$block" --offset "$offset" -o out.img "${given[@]}" \
            || fail "$c, member $gone missing: exit $?"
        cmp out.img expected.img || fail "$c, member $gone missing: output differs"
    done
done

# The file system reads back from a join with a member missing.
"$striper" volume.img 4 65536 left-symmetric 0 m
padded $(( 65536 * 3 ))
"$join" -q -l 5 -b 64K -o out.img m0 m1 missing m3
fls -r out.img > listing
grep -q binary listing || fail "The Sleuth Kit does not find the files"
icat out.img "$(awk '/binary/ { sub(":", "", $2); print $2; exit }' listing)" | cmp - files/binary \
    || fail "a file read back differs"

# A stale member: written as read, exit 5, the rows named.
cp m2 stale
printf 'STALE' | dd of=stale bs=1 seek=200000 conv=notrunc status=none
set +e
"$join" -q -l 5 -b 64K -o out.img m0 m1 stale m3 2>stale.log
code=$?
set -e
[ "$code" = 5 ] || fail "a stale member: exit $code, not 5"
grep -q "parity does not match in 1 row" stale.log || fail "no mismatch reported: $(cat stale.log)"
grep -q "row 3: output bytes 589824-786431" stale.log || fail "the row is not named: $(cat stale.log)"
[ "$(stat -c %s out.img)" = "$(stat -c %s expected.img)" ] || fail "the output is not complete"
"$join" -q -l 5 -b 64K --no-parity-check -o out.img m0 m1 stale m3 || fail "--no-parity-check: exit $?"

# A member served with unreadable areas: nbdkit's ddrescue filter fails
# reads outside what its mapfile marks finished. $1: image, $2: mapfile.
serve_failing() {
    local dir=$work/disk-$1
    mkdir -p "$dir"
    nbdfuse -r -P "$dir.pid" "$dir/disk" --command nbdkit -s --exit-with-parent -r \
        --filter=ddrescue file "$work/$1" ddrescue-mapfile="$work/$2" 2>"$dir.log" &
    mounts+=("$dir")
    for _ in $(seq 100); do
        [ -s "$dir.pid" ] && [ -e "$dir/disk" ] && return 0
        sleep 0.1
    done
    fail "nbdfuse did not start: $(cat "$dir.log")"
}
size=$(stat -c %s m1)
# 4 KiB unreadable at 300 KiB of a member.
printf '0 +\n0 %d +\n%d 4096 -\n%d %d +\n' $((300 * 1024)) $((300 * 1024)) $((304 * 1024)) \
    $((size - 304 * 1024)) > bad.map
serve_failing m1 bad.map
"$join" -q -l 5 -b 64K --fill-unreadable --mapfile out.map -o out.img \
    m0 "$work/disk-m1/disk" m2 m3 2>rebuilt.log || fail "one member unreadable: exit $?"
cmp out.img expected.img || fail "one member unreadable: not rebuilt exactly"
grep -q "4096 bytes could not be read and were rebuilt" rebuilt.log || fail "no rebuild reported: $(cat rebuilt.log)"
[ "$(bad_areas out.map)" = 0 ] \
    || fail "the mapfile lists bad areas: $(cat out.map)"

# The same area unreadable on a second member: zeros there only, exit 4.
serve_failing m2 bad.map
set +e
"$join" -q -l 5 -b 64K --fill-unreadable --mapfile out.map -o out.img \
    m0 "$work/disk-m1/disk" "$work/disk-m2/disk" m3 2>lost.log
code=$?
set -e
[ "$code" = 4 ] || fail "two members unreadable: exit $code, not 4: $(cat lost.log)"
# Row 4 (300 KiB / 64 KiB) holds data on both: 8 KiB lost in two places.
[ "$(bad_areas out.map)" = 2 ] \
    || fail "two bad areas expected: $(cat out.map)"
bad=$(ddrescuelog -b 1 -l- out.map | wc -l)
[ "$bad" = 8192 ] || fail "8192 bad bytes expected, $bad listed"
# Only zeros in place of data, and no more than the lost bytes.
{ cmp -l out.img expected.img || true; } | awk '$2 != 0 { bad = 1 } END { exit bad || NR > 8192 }' \
    || fail "more than the lost bytes differ"

# ddrescue's mapfile of a member image made with holes: the zeros there are
# taken as unreadable and rebuilt.
cp m1 holed
dd if=/dev/zero of=holed bs=1024 seek=300 count=4 conv=notrunc status=none
# The members right after the option: it takes one value.
"$join" -q -l 5 -b 64K -o out.img --member-mapfile holed=bad.map m0 holed m2 m3 \
    || fail "member mapfile: exit $?"
cmp out.img expected.img || fail "member mapfile: not rebuilt exactly"

# RAID-0 with a member lost: zeros in its place, listed as lost. The members
# are a parity array's, joined as given whatever the data show.
"$striper" volume.img 3 65536 left-symmetric 0 s
set +e
"$join" -q --as-given -b 64K --fill-unreadable --mapfile r0.map -o out.img s0 missing s2 2>/dev/null
code=$?
set -e
[ "$code" = 4 ] || fail "RAID-0 with a member missing: exit $code, not 4"
[ "$(bad_areas r0.map)" -gt 0 ] || fail "nothing lost listed"
echo "all parity joins passed"
