#!/usr/bin/env bash
# The join over simulated disks: every member its own nbdkit server that
# answers one request at a time, each after 20 ms, shown as a file by
# nbdfuse. For 2, 4 and 8 members it times, in the same run and alternating
# their order, quillomere-join, the fastest plain reading of all members at
# once (a cat of each member to /dev/null, all in parallel) and a cat of the
# members one after the other, and prints the medians and the ratios
# join/parallel-read and cat/parallel-read. Then a RAID-5 array of 4 such
# disks: the join with every member (parity checked) against reading all 4
# at once, and with one member missing (rebuilt) against reading the other 3
# at once; and a RAID-6 array of 5: with every member (P and Q checked)
# against reading all 5 at once, and with two missing (both rebuilt) against
# reading the other 3 at once. Then a RAID-10 (md's n2) of 4 such disks: the
# join with every member (each copy compared) against reading all 4 at once
# and one copy of each chunk (2 of the members) at once, and with one member
# missing.
#
#   bash bench/disks.sh [--size MiB] [--rounds N] [--block SIZE] [--members "2 4 8"]
#
# The members are made in a scratch folder under /tmp (or $TMPDIR) and
# removed at the end, every disk unmounted and every server stopped on every
# path out. Needs root or a user allowed to mount FUSE file systems.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/simdisk.sh"
source "$QUILL_ROOT/bench/timing.sh"

size=24
rounds=3
block=64K
counts="2 4 8"
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --members) counts=$2; shift 2 ;;
    *) echo "usage: bash bench/disks.sh [--size MiB] [--rounds N] [--block SIZE] [--members \"2 4 8\"]" >&2; exit 2 ;;
    esac
done

bench_build quillomere-join quill_stripe_parity
join="$BENCH_BUILD/cli/quillomere-join"
striper="$BENCH_BUILD/bench/quill_stripe_parity"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quill-disks-XXXXXX")
output_dir=
cleanup() {
    simdisk_stop_all
    rm -rf "$scratch"
    [ -z "$output_dir" ] || rm -rf "$output_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The output goes to memory (/dev/shm) where there is one, so that the figure
# is the reading's: the join flushes its output to the disk before it counts
# as done, which on a disk of its own adds that disk's time, not the members'.
output_dir=$scratch
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    output_dir=$(mktemp -d /dev/shm/quill-disks-XXXXXX)
fi
join_members() { "$join" -q -b "$block" -o "$output_dir/out.img" "${disks[@]}"; rm -f "$output_dir/out.img"; }
read_in_parallel() {
    local disk pids=()
    for disk in "${disks[@]}"; do
        cat "$disk" >/dev/null &
        pids+=("$!")
    done
    wait "${pids[@]}"
}
cat_one_after_another() { cat "${disks[@]}" >/dev/null; }


printf "%d MiB members, block %s, %d rounds; median seconds\n" "$size" "$block" "$rounds"
printf "%-8s %8s %14s %8s %20s %18s\n" members join parallel-read cat join/parallel-read cat/parallel-read
for count in $counts; do
    disks=()
    for ((i = 0; i < count; i++)); do
        head -c "$((size << 20))" /dev/urandom >"$scratch/m$i.img"
        simdisk_start "$scratch/m$i.img" "$scratch/disk$i"
        disks+=("$SIMDISK_FILE")
    done
    : >"$scratch/join.t"
    : >"$scratch/parallel.t"
    : >"$scratch/cat.t"
    for ((round = 0; round < rounds; round++)); do
        # nbdfuse gives no page cache across opens, so every run reads from
        # the servers; the order turns every round.
        case $((round % 3)) in
        0) order="join parallel cat" ;;
        1) order="parallel cat join" ;;
        *) order="cat join parallel" ;;
        esac
        for what in $order; do
            case $what in
            join) seconds join_members >>"$scratch/join.t" ;;
            parallel) seconds read_in_parallel >>"$scratch/parallel.t" ;;
            cat) seconds cat_one_after_another >>"$scratch/cat.t" ;;
            esac
        done
    done
    j=$(median <"$scratch/join.t")
    p=$(median <"$scratch/parallel.t")
    c=$(median <"$scratch/cat.t")
    awk -v n="$count" -v j="$j" -v p="$p" -v c="$c" \
        'BEGIN { printf "%-8s %8.2f %14.2f %8.2f %20.2f %18.2f\n", n, j, p, c, j / p, c / p }'
    simdisk_stop_all
    rm -f "$scratch"/m*.img
done

# parity_array LEVEL MEMBERS LAYOUT "LOST..." LABEL LOST_LABEL: an array of
# that many simulated disks made from one random volume, so that its parity
# holds; the join with every member (parity checked) against reading all at
# once, and with the members LOST (their indexes) missing, rebuilt, against
# reading the others at once.
parity_array() {
    local level=$1 count=$2 layout=$3 lost=$4 label=$5 lost_label=$6 i run what data
    data=$((count - (level == 6 ? 2 : 1)))
    simdisk_stop_all
    head -c "$((data * size << 20))" /dev/urandom >"$scratch/volume.img"
    "$striper" "$scratch/volume.img" "$count" "$(numfmt --from=iec "$block")" "$layout" 0 \
        "$scratch/p$level-"
    rm -f "$scratch/volume.img"
    local all=() joined=() read=()
    for ((i = 0; i < count; i++)); do
        simdisk_start "$scratch/p$level-$i" "$scratch/pdisk$level-$i"
        all+=("$SIMDISK_FILE")
    done
    printf "\nRAID-%d, %d members of %d MiB, block %s; median seconds\n" "$level" "$count" "$size" "$block"
    printf "%-22s %8s %14s %20s\n" members join parallel-read join/parallel-read
    for run in all missing; do
        joined=("${all[@]}")
        read=()
        for ((i = 0; i < count; i++)); do
            if [ "$run" = missing ] && [[ " $lost " == *" $i "* ]]; then
                joined[$i]=missing
            else
                read+=("${all[$i]}")
            fi
        done
        : >"$scratch/join.t"
        : >"$scratch/parallel.t"
        for ((round = 0; round < rounds; round++)); do
            for what in $([ $((round % 2)) = 1 ] && echo parallel join || echo join parallel); do
                case $what in
                join)
                    disks=("${joined[@]}")
                    seconds join_parity "$level" >>"$scratch/join.t"
                    ;;
                parallel)
                    disks=("${read[@]}")
                    seconds read_in_parallel >>"$scratch/parallel.t"
                    ;;
                esac
            done
        done
        j=$(median <"$scratch/join.t")
        p=$(median <"$scratch/parallel.t")
        awk -v n="$([ "$run" = missing ] && echo "$lost_label" || echo "$label")" -v j="$j" -v p="$p" \
            'BEGIN { printf "%-22s %8.2f %14.2f %20.2f\n", n, j, p, j / p }'
    done
}
join_parity() { "$join" -q -l "$1" -b "$block" -o "$output_dir/out.img" "${disks[@]}"; rm -f "$output_dir/out.img"; }

parity_array 5 4 left-symmetric "1" "4, parity checked" "3 of 4, one rebuilt"
parity_array 6 5 6:left-symmetric "1 3" "5, P and Q checked" "3 of 5, two rebuilt"

simdisk_stop_all
# RAID-10, md's n2 over 4: members 0 and 1 the same random half, 2 and 3 the
# other, so that every copy agrees.
for half in 0 1; do
    head -c "$((size << 20))" /dev/urandom >"$scratch/h$half"
done
copies=()
for ((i = 0; i < 4; i++)); do
    cp "$scratch/h$((i / 2))" "$scratch/c$i"
    simdisk_start "$scratch/c$i" "$scratch/cdisk$i"
    copies+=("$SIMDISK_FILE")
done
rm -f "$scratch"/h0 "$scratch"/h1
join_mirror() { "$join" -q -l 10 -b "$block" -o "$output_dir/out.img" "${disks[@]}"; rm -f "$output_dir/out.img"; }
printf "\nRAID-10 n2, 4 members of %d MiB, block %s; median seconds\n" "$size" "$block"
printf "%-24s %8s %14s %14s %16s %16s\n" members join read-all read-one-copy join/read-all join/read-one
for run in all missing; do
    : >"$scratch/join.t"
    : >"$scratch/all.t"
    : >"$scratch/one.t"
    for ((round = 0; round < rounds; round++)); do
        case $((round % 3)) in
        0) order="join all one" ;;
        1) order="all one join" ;;
        *) order="one join all" ;;
        esac
        for what in $order; do
            case $what in
            join)
                disks=("${copies[@]}")
                [ "$run" = missing ] && disks=("${copies[0]}" missing "${copies[2]}" "${copies[3]}")
                seconds join_mirror >>"$scratch/join.t"
                ;;
            all)
                disks=("${copies[@]}")
                [ "$run" = missing ] && disks=("${copies[0]}" "${copies[2]}" "${copies[3]}")
                seconds read_in_parallel >>"$scratch/all.t"
                ;;
            one)
                disks=("${copies[0]}" "${copies[2]}")
                seconds read_in_parallel >>"$scratch/one.t"
                ;;
            esac
        done
    done
    j=$(median <"$scratch/join.t")
    a=$(median <"$scratch/all.t")
    o=$(median <"$scratch/one.t")
    label="4, copies compared"
    [ "$run" = missing ] && label="3 of 4, one missing"
    awk -v n="$label" -v j="$j" -v a="$a" -v o="$o" \
        'BEGIN { printf "%-24s %8.2f %14.2f %14.2f %16.2f %16.2f\n", n, j, a, o, j / a, j / o }'
done
