#!/usr/bin/env bash
# Times reading the joined image through quillomere-mount (cat) and through
# the nbdkit plugin (nbdcopy), page cache warm, against quillomere-join
# writing the same image, in alternated rounds of the same run, and prints
# the median ratios. Needs root (or FUSE for the user), nbdkit and nbdcopy.
#   --dir FOLDER   where the members and the join's output go (default /tmp)
#   --rounds N     timed rounds per case (default 7)
#   --size MIB     bytes of the joined image, in MiB (default 1024)
#   --block BYTES  a block size; again for more (default 512 and 65536)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$QUILL_ROOT"

dir=/tmp
rounds=7
size_mib=1024
blocks=()
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --size) size_mib=$2; shift 2 ;;
        --block) blocks+=("$2"); shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[ ${#blocks[@]} -gt 0 ] || blocks=(512 65536)

quill_install_deps
build="${QUILL_BENCH_BUILD_DIR:-build-bench}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$QUILL_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quillomere-join quillomere-mount nbdkit-quillomere-plugin >/dev/null
join_program="$build/cli/quillomere-join"
mount_program="$build/mount/quillomere-mount"
plugin="$build/nbd/nbdkit-quillomere-plugin.so"

work=$(mktemp -d "$dir/quill-view-bench-XXXXXX")
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
    if mountpoint -q "$mnt"; then fusermount3 -u "$mnt" || fusermount3 -uz "$mnt"; fi
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# Seconds, by the wall clock, that the command given takes.
seconds() {
    local start
    start=$(now)
    "$@"
    awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { min = $1 } { max = $1 } END { printf "%.2f - %.2f", min, max }'; }

join_once() { rm -f "$work/joined.img"; "$join_program" -q -b "$block" -o "$work/joined.img" "${members[@]}"; }
# The reads alone are timed: mounting and starting the server are not.
read_mounted() { cat "$mnt/joined.img" >/dev/null; }
cat_once() {
    "$mount_program" -b "$block" "${members[@]}" "$mnt"
    seconds read_mounted
    fusermount3 -u "$mnt"
}
# nbdkit runs the client with sh, which times it itself.
timed_copy='a=$(date +%s.%N); nbdcopy "$uri" null: && awk -v a="$a" -v b="$(date +%s.%N)" "BEGIN { print b - a }"'
nbd_once() { nbdkit -U - "$plugin" "${members[@]}" block="$block" --run "$timed_copy"; }
# nbdkit's own file plugin serving the joined image itself: what the NBD
# transport costs with nothing to join.
nbd_file_once() { nbdkit -U - file "$work/joined.img" --run "$timed_copy"; }

printf '%-12s %6s  %-28s %-28s %-28s\n' members block "cat through the mount / join" \
    "nbdcopy from the plugin / join" "nbdcopy, file plugin / join"
for count in 2 4; do
    members=()
    for ((i = 0; i < count; i++)); do
        head -c $((size_mib * 1024 * 1024 / count)) /dev/urandom >"$work/member$i.img"
        members+=("$work/member$i.img")
    done
    sync
    cat "${members[@]}" >/dev/null
    for block in "${blocks[@]}"; do
        # One untimed round first, so that every program and page is warm.
        join_once; cat_once >/dev/null; nbd_once >/dev/null; nbd_file_once >/dev/null
        : >"$work/cat"; : >"$work/nbd"; : >"$work/file"; : >"$work/join"
        for ((r = 0; r < rounds; r++)); do
            j=$(seconds join_once)
            sync
            c=$(cat_once)
            n=$(nbd_once)
            f=$(nbd_file_once)
            ratio "$c" "$j" >>"$work/cat"
            ratio "$n" "$j" >>"$work/nbd"
            ratio "$f" "$j" >>"$work/file"
            echo "$j" >>"$work/join"
        done
        row=()
        for kind in cat nbd file; do
            row+=("$(printf '%.2f (%s)' "$(median <"$work/$kind")" "$(spread <"$work/$kind")")")
        done
        printf '%-12s %6s  %-28s %-28s %-28s join %.2f s\n' "$count x $((size_mib / count)) MiB" \
            "$block" "${row[@]}" "$(median <"$work/join")"
    done
    rm -f "${members[@]}" "$work/joined.img"
done
