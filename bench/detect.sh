#!/usr/bin/env bash
# Times `quillomere-join --detect` on 64 members of one volume, striped
# (RAID-0) and with parity (RAID-5, left-symmetric), with the peak memory
# of the process (/usr/bin/time), and prints the medians against the goal
# (under 2 s and 100 MiB). The volume is the tests' GPT with ext4, filled
# with the files they generate from a seed, the same on every machine;
# each member holds more than the 64 MiB the detection samples. With
# --reference, another build's quillomere-join is timed in the same rounds,
# alternately, on the same members.
#   --dir FOLDER       where the volume and the members go (default /tmp)
#   --rounds N         timed runs of each program per layout (default 5)
#   --members N        (default 64)
#   --size MIB         the volume's size (default 4096)
#   --block BYTES      the block size (default 65536)
#   --reference JOIN   another quillomere-join to time beside this one
# Needs about three times the volume's size free in FOLDER while it runs;
# everything is removed at the end, on every path out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/timing.sh"

dir=/tmp
rounds=5
members=64
size_mib=4096
block=65536
reference=
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --members) members=$2; shift 2 ;;
        --size) size_mib=$2; shift 2 ;;
        --block) block=$2; shift 2 ;;
        --reference) reference=$(realpath "$2"); shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

bench_build quillomere-join quill_stripe_parity quill_make_test_volume
join="$BENCH_BUILD/cli/quillomere-join"
striper="$BENCH_BUILD/bench/quill_stripe_parity"
maker="$BENCH_BUILD/tests/detect/quill_make_test_volume"

work=$(mktemp -d "$dir/quill-detect-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

echo "making the volume (gpt-ext4, $size_mib MiB)..." >&2
volume=$("$maker" gpt-ext4 "$size_mib" "$work/volume")

# One run of the detection: "SECONDS MIB PROCESSOR-SECONDS" on standard
# output (the last, user and system, says what a busy machine stretches the
# first of); a run that
# finds no layout, or another one than the members were made at, stops
# the benchmark.
detect_once() {
    local program=$1 report=$work/report rusage=$work/rusage
    /usr/bin/time -f "%e %M %U %S" -o "$rusage" "$program" --detect "${given[@]}" >"$report"
    grep -q "block size: $block bytes" "$report" || { cat "$report" >&2; exit 1; }
    awk '{ printf "%s %.1f %.2f\n", $1, $2 / 1024, $3 + $4 }' "$rusage"
}

# The least and the most of field FIELD of PROGRAM's runs: range PROGRAM FIELD
range() { cut -d' ' -f"$2" "$work/$1.t" | sort -g | sed -n '1p;$p' | paste -sd' '; }

printf "%d members, block %d, %d rounds, load %s; median (min - max)\n" "$members" "$block" \
    "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-9s %-10s %22s %24s %12s\n" layout program seconds "peak MiB" "processor s"
for layout in striped left-symmetric; do
    label=RAID-0
    [ "$layout" = striped ] || label=RAID-5
    rm -rf "$work/members"
    mkdir "$work/members"
    "$striper" "$volume" "$members" "$block" "$layout" 0 "$work/members/m"
    # Given in an order of their own, the same in every run.
    mapfile -t given < <(ls "$work"/members/m* | shuf --random-source=<(yes))
    programs=(subject)
    [ -z "$reference" ] || programs+=(reference)
    # One untimed run of each: the members in the page cache.
    detect_once "$join" >/dev/null
    [ -z "$reference" ] || detect_once "$reference" >/dev/null
    : >"$work/subject.t"
    : >"$work/reference.t"
    for ((round = 0; round < rounds; round++)); do
        # The order turns every round.
        order=("${programs[@]}")
        if ((round % 2 == 1)) && [ ${#programs[@]} -gt 1 ]; then order=(reference subject); fi
        for what in "${order[@]}"; do
            if [ "$what" = subject ]; then
                detect_once "$join" >>"$work/subject.t"
            else
                detect_once "$reference" >>"$work/reference.t"
            fi
        done
    done
    for what in "${programs[@]}"; do
        s=$(cut -d' ' -f1 "$work/$what.t" | median)
        m=$(cut -d' ' -f2 "$work/$what.t" | median)
        p=$(cut -d' ' -f3 "$work/$what.t" | median)
        read -r s_min s_max <<<"$(range "$what" 1)"
        read -r m_min m_max <<<"$(range "$what" 2)"
        printf "%-9s %-10s %8.2f (%5.2f - %5.2f) %9.1f (%6.1f - %6.1f) %12.2f\n" "$label" "$what" \
            "$s" "$s_min" "$s_max" "$m" "$m_min" "$m_max" "$p"
    done
done
echo "goal: under 2 s and under 100 MiB with $members members"
