#!/usr/bin/env bash
# Joins whose members and output lie on one file system, each made for the
# run on a loop device (XFS with reflink, btrfs, ext4) or in memory (tmpfs):
#   - RAID-0, 2 members of 256 MiB at 64 KiB, against one range clone a
#     block then the flush (bench/CloneLoop.cpp) on XFS and btrfs, against
#     `cat` of the members into one file, flushed, on ext4 and tmpfs;
#   - RAID-5, 3 members of 256 MiB at 64 KiB, every member there and parity
#     checked, on XFS, against reading every member once, all at once (`cat`
#     to /dev/null in parallel), and against the same join into /dev/null
#     (every row read and checked, nothing written).
# The page cache is warm (the members read once before), the output flushed
# by the join and by the reference alike; the join runs with --as-given, so
# that the check of the layout against the data is not timed. Pairs of runs
# alternate their order; it prints the medians, join / reference, and the
# new space the join's output took (df before and after) as % of its size.
#
#   bash bench/clone.sh [--size MiB] [--rounds N] [--only xfs|btrfs|ext4|tmpfs|raid5]
#
# Needs root (mount, losetup); everything is unmounted, detached and removed
# on every path out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/timing.sh"

size=256
rounds=5
only=
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

bench_build quillomere-join quill_bench_clone_loop quill_stripe_parity
join=$QUILL_ROOT/$BENCH_BUILD/cli/quillomere-join
clone_loop=$QUILL_ROOT/$BENCH_BUILD/bench/quill_bench_clone_loop
striper=$QUILL_ROOT/$BENCH_BUILD/bench/quill_stripe_parity

source "$QUILL_ROOT/scripts/scratchfs.sh"
scratch_begin quill-bench-clone

# The members' bytes, made once: random, so that no file system compresses
# or deduplicates them.
head -c $((size << 20)) /dev/urandom > "$work/m0"
head -c $((size << 20)) /dev/urandom > "$work/m1"

# mount_fs TYPE: a fresh file system of that type, room for the members and
# two outputs; its folder in $dir.
mount_fs() {
    if [ "$1" = tmpfs ]; then scratch_fs tmpfs $((size * 5 + 64)); else scratch_fs "$1" $((size * 6 + 512)); fi
}

used() { sync -f "$1/."; df --output=used -B1 "$1" | tail -1; }

# pairs LABEL REFERENCE_NAME 'join command' 'reference command': the medians
# of $rounds pairs in turning order, their ratio, and the new space of the
# join's output (out.img) as % of its size, from the last round.
pairs() {
    local label=$1 refname=$2 joincmd=$3 refcmd=$4 i j r before after space
    local js=() rs=()
    for ((i = 0; i < rounds; i++)); do
        rm -f "$dir/out.img" "$dir/ref.img"
        sync -f "$dir/."
        if ((i % 2 == 0)); then
            j=$(seconds bash -c "$joincmd")
            rm -f "$dir/out.img"; sync -f "$dir/."
            r=$(seconds bash -c "$refcmd")
        else
            r=$(seconds bash -c "$refcmd")
            rm -f "$dir/ref.img"; sync -f "$dir/."
            j=$(seconds bash -c "$joincmd")
        fi
        js+=("$j")
        rs+=("$r")
    done
    rm -f "$dir/out.img" "$dir/ref.img"
    before=$(used "$dir")
    bash -c "$joincmd"
    after=$(used "$dir")
    space=$(awk -v a="$before" -v b="$after" -v s="$(stat -c %s "$dir/out.img")" \
        'BEGIN { printf "%.1f", (b - a) * 100 / s }')
    j=$(printf '%s\n' "${js[@]}" | median)
    r=$(printf '%s\n' "${rs[@]}" | median)
    printf '%-28s join %6.3f s  %-14s %6.3f s  join/ref %5.2f  new space %5s %%\n' \
        "$label" "$j" "$refname" "$r" "$(awk -v a="$j" -v b="$r" 'BEGIN { print a / b }')" "$space"
    rm -f "$dir/out.img" "$dir/ref.img"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors, $rounds rounds, members of $size MiB"
for fs in xfs btrfs ext4 tmpfs; do
    [ -n "$only" ] && [ "$only" != "$fs" ] && continue
    mount_fs "$fs"
    cp "$work/m0" "$work/m1" "$dir/"
    sync -f "$dir/."
    cat "$dir/m0" "$dir/m1" > /dev/null
    joincmd="'$join' -q --as-given -b 64K -o '$dir/out.img' '$dir/m0' '$dir/m1'"
    if [ "$fs" = xfs ] || [ "$fs" = btrfs ]; then
        pairs "RAID-0 2 x $size MiB on $fs" "clone loop" "$joincmd" \
            "'$clone_loop' '$dir/ref.img' 65536 '$dir/m0' '$dir/m1'"
    else
        pairs "RAID-0 2 x $size MiB on $fs" "cat, flushed" "$joincmd" \
            "cat '$dir/m0' '$dir/m1' > '$dir/ref.img' && sync -d '$dir/ref.img'"
    fi
    umount "$dir"
done

if [ -z "$only" ] || [ "$only" = raid5 ]; then
    mount_fs xfs
    cat "$work/m0" "$work/m1" > "$work/volume"
    rm -f "$work/m0" "$work/m1"
    "$striper" "$work/volume" 3 65536 left-symmetric 0 "$dir/p"
    rm -f "$work/volume"
    sync -f "$dir/."
    cat "$dir/p0" "$dir/p1" "$dir/p2" > /dev/null
    raid5="'$join' -q --as-given -l 5 -b 64K -o '$dir/out.img' '$dir/p0' '$dir/p1' '$dir/p2'"
    pairs "RAID-5 3 x $size MiB on xfs" "cat all at once" "$raid5" \
        "cat '$dir/p0' > /dev/null & cat '$dir/p1' > /dev/null & cat '$dir/p2' > /dev/null; wait"
    # The same join into /dev/null reads and checks every row and writes
    # nothing: what sharing the data blocks adds to the row copy.
    pairs "RAID-5 3 x $size MiB on xfs" "join to null" "$raid5" \
        "'$join' -q --as-given -l 5 -b 64K -o /dev/null '$dir/p0' '$dir/p1' '$dir/p2'"
fi
