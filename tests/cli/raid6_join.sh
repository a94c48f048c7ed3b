#!/bin/bash
# quillomere-join on RAID-6 members made from a real ext4 volume: every
# member, pairs missing, and a stale member that P and Q name, with the
# command that joins it right.
# Usage: raid6_join.sh JOIN STRIPER SEEDED_TREE
set -euo pipefail
join=$(realpath "$1")
striper=$(realpath "$2")
seeded_tree=$(realpath "$3")

work=$(mktemp -d /tmp/quill-raid6.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A 12 MiB ext4 volume of files drawn from the tests' seed (QUILL_TEST_SEED).
"$seeded_tree" - 4 files
mke2fs -q -t ext4 -b 1024 -d files volume.img 12M
"$striper" volume.img 5 65536 6:left-symmetric 0 m
size=$(stat -c %s volume.img)
rowBytes=$((65536 * 3))
cp volume.img expected.img
truncate -s $(( (size + rowBytes - 1) / rowBytes * rowBytes )) expected.img

"$join" -q -l 6 -b 64K -o out.img m0 m1 m2 m3 m4 || fail "every member: exit $?"
cmp out.img expected.img || fail "every member: output differs"
for pair in "0 1" "1 3" "2 4" "0 4"; do
    read -r a b <<<"$pair"
    given=(m0 m1 m2 m3 m4); given[$a]=missing; given[$b]=missing
    "$join" -q -l 6 -b 64K -o out.img "${given[@]}" || fail "members $a and $b missing: exit $?"
    cmp out.img expected.img || fail "members $a and $b missing: output differs"
done

# A stale member, other in four rows (data, P and Q blocks among them): exit
# 5, P and Q name it, and the command they give joins the volume right.
cp m2 stale
for row in 1 6 11 17; do
    printf 'STALE' | dd of=stale bs=1 seek=$((row * 65536 + 1000)) conv=notrunc status=none
done
set +e
"$join" -q -l 6 -b 64K -o out.img m0 m1 stale m3 m4 2>stale.log
code=$?
set -e
[ "$code" = 5 ] || fail "a stale member: exit $code, not 5: $(cat stale.log)"
grep -q "parity does not match in 4 rows" stale.log || fail "no mismatch reported: $(cat stale.log)"
grep -q 'P and Q lay it on "stale" alone' stale.log || fail "the rows do not name it: $(cat stale.log)"
grep -q 'P and Q name "stale" as the one member other than the rest of its row in 4 rows' stale.log \
    || fail "the member is not named: $(cat stale.log)"
grep -q "wrong order, layout or block size" stale.log || fail "no word of the layout: $(cat stale.log)"
command=$(grep -A1 "the image is right" stale.log | tail -1 | sed 's/^ *//')
case $command in
    quillomere-join*missing*) ;;
    *) fail "no command given: $(cat stale.log)" ;;
esac
read -r -a words <<<"$command"
words[0]=$join
for i in "${!words[@]}"; do
    [ "${words[$i]}" = OUTPUT ] && words[$i]=again.img
done
"${words[@]}" -q || fail "the command given: exit $?"
cmp again.img expected.img || fail "the command given does not join the volume right"
echo "all RAID-6 joins passed"
