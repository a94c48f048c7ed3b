#!/usr/bin/env bash
# Times reading joined.img through quillomere-mount, page cache warm, by one
# sequential reader and by four readers at once (a quarter each), against
# reading all the members at once, in alternated rounds of the same run,
# and prints the median ratios and the mount's processor time. Every reader
# is dd with 1 MiB reads. Needs root (or FUSE for the user).
#   --dir FOLDER    where the members go (default /dev/shm: tmpfs)
#   --rounds N      timed rounds per case (default 9)
#   --size MIB      bytes of the joined image, in MiB (default 1024)
#   --other PROGRAM another quillomere-mount (an older build) timed in the
#                   same rounds, for its ratios beside these
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/timing.sh"

dir=/dev/shm
rounds=9
size_mib=1024
other=
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --size) size_mib=$2; shift 2 ;;
        --other) other=$(realpath "$2"); shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

bench_build quillomere-mount
mounts=("$QUILL_ROOT/$BENCH_BUILD/mount/quillomere-mount")
[ -z "$other" ] || mounts+=("$other")

work=$(mktemp -d "$dir/quill-mount-bench-XXXXXX")
cleanup() {
    for point in "$work"/mnt*; do
        if mountpoint -q "$point"; then fusermount3 -u "$point" || fusermount3 -uz "$point"; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

spread() { sort -g | awk 'NR == 1 { min = $1 } { max = $1 } END { printf "%.2f - %.2f", min, max }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# Every file given read whole at once, each by its own dd.
read_at_once() {
    local file
    for file in "$@"; do dd if="$file" of=/dev/null bs=1M status=none & done
    wait
}
# User and system processor time of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
one_reader() { dd if="$1/joined.img" of=/dev/null bs=1M status=none; }
four_readers() {
    local quarter=$(((image_mib + 3) / 4)) q
    for q in 0 1 2 3; do
        dd if="$1/joined.img" of=/dev/null bs=1M skip=$((q * quarter)) count=$quarter \
            status=none &
    done
    wait
}

# name, options, block, member count, missing member (or -)
cases=(
    "striped|-b 64K|4|-"
    "striped|-b 512|4|-"
    "parity, a member missing|-l 5 -b 64K|4|2"
)
header="%-28s %5s  %-22s %-22s"
printf "$header %-12s %s\n" layout block "1 reader / members" "4 readers / members" "members (s)" \
    "mount CPU (ms/GiB)"
for row in "${cases[@]}"; do
    IFS='|' read -r name options count missing <<<"$row"
    images=()
    present=()
    for ((i = 0; i < count; i++)); do
        head -c $((size_mib * 1024 * 1024 / count)) /dev/urandom >"$work/member$i.img"
        if [ "$missing" = "$i" ]; then
            images+=(missing)
        else
            images+=("$work/member$i.img")
            present+=("$work/member$i.img")
        fi
    done
    read_at_once "${present[@]}"
    pids=()
    for ((m = 0; m < ${#mounts[@]}; m++)); do
        mkdir -p "$work/mnt$m"
        # In the foreground, so that its processor time can be read.
        # shellcheck disable=SC2086
        "${mounts[m]}" -f --as-given $options "${images[@]}" "$work/mnt$m" &
        pids+=($!)
        while ! mountpoint -q "$work/mnt$m"; do sleep 0.05; done
    done
    image_mib=$(($(stat -c %s "$work/mnt0/joined.img") / 1024 / 1024))
    # One untimed round, so that every page and thread is warm.
    for ((m = 0; m < ${#mounts[@]}; m++)); do one_reader "$work/mnt$m"; done
    rm -f "$work"/ratio-*
    : >"$work/members"
    cpu_before=()
    for ((m = 0; m < ${#mounts[@]}; m++)); do cpu_before+=("$(cpu_ticks "${pids[m]}")"); done
    for ((r = 0; r < rounds; r++)); do
        base=$(seconds read_at_once "${present[@]}")
        echo "$base" >>"$work/members"
        for ((m = 0; m < ${#mounts[@]}; m++)); do
            ratio "$(seconds one_reader "$work/mnt$m")" "$base" >>"$work/ratio-1-$m"
            ratio "$(seconds four_readers "$work/mnt$m")" "$base" >>"$work/ratio-4-$m"
        done
    done
    for ((m = 0; m < ${#mounts[@]}; m++)); do
        # Each round read the image twice.
        cpu=$(awk -v t="$(($(cpu_ticks "${pids[m]}") - cpu_before[m]))" -v hz="$(getconf CLK_TCK)" \
            -v n="$rounds" -v mib="$image_mib" 'BEGIN { print t / hz * 1000 / (2 * n * mib / 1024) }')
        fusermount3 -u "$work/mnt$m"
        wait "${pids[m]}"
        label=$name
        [ "$m" -eq 0 ] || label="  the other mount"
        printf "$header %-12.3f %.0f\n" "$label" "${options##*-b }" \
            "$(printf '%.2f (%s)' "$(median <"$work/ratio-1-$m")" "$(spread <"$work/ratio-1-$m")")" \
            "$(printf '%.2f (%s)' "$(median <"$work/ratio-4-$m")" "$(spread <"$work/ratio-4-$m")")" \
            "$(median <"$work/members")" "$cpu"
    done
    rm -f "$work"/member*.img
done
