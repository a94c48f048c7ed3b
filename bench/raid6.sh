#!/usr/bin/env bash
# RAID-6 in memory, where the join is bound by the processor: 5 members in
# /dev/shm made from one random volume, the RAID-6 join (P and Q checked; two
# members missing, both rebuilt) against the RAID-0 join of the same members
# (--as-given), in alternated pairs, with the medians of each and of the
# ratios pair by pair, and the peak memory of each join (GNU time's maximum
# resident size).
#
#   bash bench/raid6.sh [--size MiB] [--pairs N] [--block SIZE]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/timing.sh"

size=128
pairs=7
block=64K
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    *) echo "usage: bash bench/raid6.sh [--size MiB] [--pairs N] [--block SIZE]" >&2; exit 2 ;;
    esac
done

bench_build quillomere-join quill_stripe_parity
join="$BENCH_BUILD/cli/quillomere-join"
striper="$BENCH_BUILD/bench/quill_stripe_parity"

scratch=$(mktemp -d /dev/shm/quill-raid6-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

head -c "$((3 * size << 20))" /dev/urandom >"$scratch/volume.img"
"$striper" "$scratch/volume.img" 5 "$(numfmt --from=iec "$block")" 6:left-symmetric 0 "$scratch/m"
rm -f "$scratch/volume.img"
m=("$scratch/m0" "$scratch/m1" "$scratch/m2" "$scratch/m3" "$scratch/m4")

raid0() { "$join" -q --as-given -b "$block" -o "$scratch/out.img" "${m[@]}"; rm -f "$scratch/out.img"; }
raid6() { "$join" -q --as-given -l 6 -b "$block" -o "$scratch/out.img" "${m[@]}"; rm -f "$scratch/out.img"; }
raid6_two_missing() {
    "$join" -q --as-given -l 6 -b "$block" -o "$scratch/out.img" "${m[0]}" missing "${m[2]}" missing "${m[4]}"
    rm -f "$scratch/out.img"
}
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

printf "5 members of %d MiB in /dev/shm, block %s, %d pairs; median seconds\n" "$size" "$block" "$pairs"
printf "%-28s %8s %8s %12s %14s\n" join subject raid-0 raid-0/subject "peak KiB"
for subject in raid6 raid6_two_missing; do
    : >"$scratch/s.t"; : >"$scratch/r.t"; : >"$scratch/ratio.t"
    raid0; "$subject" # untimed
    for ((i = 0; i < pairs; i++)); do
        if [ $((i % 2)) = 0 ]; then
            r=$(seconds raid0); s=$(seconds "$subject")
        else
            s=$(seconds "$subject"); r=$(seconds raid0)
        fi
        echo "$s" >>"$scratch/s.t"; echo "$r" >>"$scratch/r.t"
        awk -v s="$s" -v r="$r" 'BEGIN { print r / s }' >>"$scratch/ratio.t"
    done
    kib=$(peak "$join" -q --as-given -l 6 -b "$block" -o "$scratch/out.img" "${m[@]}")
    [ "$subject" = raid6_two_missing ] &&
        kib=$(peak "$join" -q --as-given -l 6 -b "$block" -o "$scratch/out.img" "${m[0]}" missing "${m[2]}" missing "${m[4]}")
    rm -f "$scratch/out.img"
    awk -v n="$subject" -v s="$(median <"$scratch/s.t")" -v r="$(median <"$scratch/r.t")" \
        -v q="$(median <"$scratch/ratio.t")" -v k="$kib" \
        'BEGIN { printf "%-28s %8.2f %8.2f %12.2f %14d\n", n, s, r, q, k }'
done
