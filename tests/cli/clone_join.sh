#!/bin/bash
# quillomere-join with its members and output on one file system, made in the
# test on a loop device (XFS with reflink, btrfs, ext4) or in memory (tmpfs):
# the blocks that lie on the file system's blocks are shared with the members
# on XFS and btrfs, copied by the kernel on ext4 and tmpfs and where they do
# not lie so, and read and written where a member is a device or rebuilt from
# parity; the bytes always the reference's and those of a join with --copy.
# Usage: clone_join.sh JOIN STRIPER SEEDED_TREE
set -euo pipefail
join=$(realpath "$1")
striper=$(realpath "$2")
seeded_tree=$(realpath "$3")

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/scratchfs.sh"
scratch_begin quill-clone
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: mounting file systems needs root" >&2
    exit 77
fi

# A 12 MiB ext4 volume of files drawn from the tests' seed: the content the
# members are cut from.
"$seeded_tree" - 4 files
mke2fs -q -t ext4 -b 1024 -d files volume.img 12M

# split VOLUME MEMBERS BLOCK OFFSET PREFIX: RAID-0 members, block after
# block, each after OFFSET bytes of its own.
split() {
    local volume=$1 n=$2 block=$3 offset=$4 prefix=$5 size blocks k
    size=$(stat -c %s "$volume")
    blocks=$(( (size + block - 1) / block ))
    for ((k = 0; k < n; k++)); do head -c "$offset" /dev/zero > "$prefix$k"; done
    for ((k = 0; k < blocks; k++)); do
        dd if="$volume" of="$prefix$(( k % n ))" bs="$block" skip="$k" count=1 \
            seek=$(( offset + k / n * block )) oflag=seek_bytes conv=notrunc status=none
    done
}

# The value of a key of the JSON object the join printed.
value() { grep -o "\"$2\":[0-9-]*" "$1" | cut -d: -f2; }

# expect JSON SHARED COPIED WRITTEN: the join's counts, "all" for the output's bytes.
expect() {
    local json=$1 key want got bytes
    bytes=$(value "$json" bytes)
    shift
    for key in bytes_shared bytes_copied_in_kernel bytes_written; do
        want=$1
        shift
        [ "$want" = all ] && want=$bytes
        got=$(value "$json" "$key")
        [ "$got" = "$want" ] || fail "$label: $key $got, expected $want ($(cat "$json"))"
    done
}

# Whether FIEMAP says some extent of the file is shared with another file.
# grep reads all of filefrag's lines: stopping at the first would leave
# filefrag killed by SIGPIPE at times, a failure under pipefail.
shares() { [ "$(filefrag -v "$1" 2>/dev/null | grep -c shared)" -gt 0 ]; }

# join ARGS...: the join with --json into $dir/out.img, and with --copy into
# $dir/copy.img; both must exit 0 and hold the same bytes.
run_join() {
    "$join" -q --json -o "$dir/out.img" "$@" > "$dir/out.json" || fail "$label: exit $?"
    "$join" -q --json --copy -o "$dir/copy.img" "$@" > "$dir/copy.json" ||
        fail "$label --copy: exit $?"
    cmp "$dir/out.img" "$dir/copy.img" || fail "$label: differs from the join with --copy"
    expect "$dir/copy.json" 0 0 all
    shares "$dir/copy.img" && fail "$label: the join with --copy shares blocks"
    return 0
}

make_fs() {
    case $1 in
    xfs) scratch_fs xfs 320 ;;
    btrfs) scratch_fs btrfs 256 ;;
    *) scratch_fs "$1" 128 ;;
    esac
}

for fs in xfs btrfs ext4 tmpfs; do
    make_fs "$fs"
    if [ "$fs" = xfs ] || [ "$fs" = btrfs ]; then kernel=shares; else kernel=copies; fi

    # RAID-0, two members at 64 KiB: every block on the file system's blocks.
    label="$fs RAID-0 64K"
    split volume.img 2 65536 0 "$dir/m"
    run_join -b 64K "$dir/m0" "$dir/m1"
    cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
    if [ $kernel = shares ]; then
        expect "$dir/out.json" all 0 0
        shares "$dir/out.img" || fail "$label: FIEMAP shows no shared extent"
    else
        expect "$dir/out.json" 0 all 0
    fi
    # Each member's first share refused where the file system cannot, and
    # never asked again.
    refusals=0
    [ $kernel = copies ] && refusals=2
    [ "$(value "$dir/out.json" kernel_refusals)" = $refusals ] ||
        fail "$label: $(value "$dir/out.json" kernel_refusals) refusals, expected $refusals"

    # The output a member's file: refused before anything is written.
    label="$fs output a member"
    cp "$dir/m0" before
    if "$join" -q -b 64K -o "$dir/m0" "$dir/m0" "$dir/m1" 2> err; then fail "$label: exit 0"; fi
    cmp "$dir/m0" before || fail "$label: the member changed"

    # Blocks of 1536 bytes, and members whose data begin 512 bytes in: none
    # lies on the file system's blocks, so the kernel copies all of them.
    label="$fs RAID-0 1536"
    head -c $(( 1536 * 2 * 200 )) volume.img > small.img
    split small.img 2 1536 0 "$dir/u"
    run_join -b 1536 "$dir/u0" "$dir/u1"
    cmp "$dir/out.img" small.img || fail "$label: differs from the volume"
    expect "$dir/out.json" 0 all 0
    label="$fs RAID-0 64K, offset 512"
    split volume.img 2 65536 512 "$dir/o"
    run_join -b 64K --offset 512 "$dir/o0" "$dir/o1"
    cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
    expect "$dir/out.json" 0 all 0
    rm -f "$dir"/u? "$dir"/o?

    # RAID-5, three members at 64 KiB: with every member there the data
    # blocks are shared (and every row read for the parity check); with one
    # missing, every block is written as rebuilt or read.
    label="$fs RAID-5"
    "$striper" volume.img 3 65536 left-symmetric 0 "$dir/p"
    run_join -l 5 -b 64K "$dir/p0" "$dir/p1" "$dir/p2"
    cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
    if [ $kernel = shares ]; then
        expect "$dir/out.json" all 0 0
        shares "$dir/out.img" || fail "$label: FIEMAP shows no shared extent"
    else
        expect "$dir/out.json" 0 0 all
    fi
    [ "$(value "$dir/out.json" parity_mismatch_rows)" = 0 ] || fail "$label: parity mismatch"
    # The first block of p1, data in row 0, not finished by its mapfile: it is
    # rebuilt from the row and written, every other data block shared.
    label="$fs RAID-5, a member mapfile"
    printf '# Mapfile. Created by GNU ddrescue\n0x00000000     +\n0x00000000  0x00010000  -\n0x00010000  0x%08X  +\n' \
        $(( $(stat -c %s "$dir/p1") - 65536 )) > p1.map
    run_join -l 5 -b 64K --member-mapfile "$dir/p1=p1.map" "$dir/p0" "$dir/p1" "$dir/p2"
    cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
    if [ $kernel = shares ]; then
        expect "$dir/out.json" $(( $(value "$dir/out.json" bytes) - 65536 )) 0 65536
    else
        expect "$dir/out.json" 0 0 all
    fi
    [ "$(value "$dir/out.json" rebuilt_bytes)" = 65536 ] || fail "$label: rebuilt bytes"
    label="$fs RAID-5, a member missing"
    run_join -l 5 -b 64K "$dir/p0" missing "$dir/p2"
    cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
    expect "$dir/out.json" 0 0 all
    rm -f "$dir"/p?

    # A member that is a device is read and written, and so then is every
    # member of the join.
    if [ "$fs" = xfs ]; then
        label="$fs RAID-0, a member a loop device"
        scratch_loop "$dir/m1" -r
        run_join -b 64K "$dir/m0" "$loop"
        cmp "$dir/out.img" volume.img || fail "$label: differs from the volume"
        expect "$dir/out.json" 0 0 all
        losetup -d "$loop"
    fi
    rm -f "$dir"/*.img "$dir"/*.json "$dir"/m?
done
echo "ok"
