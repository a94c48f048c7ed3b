#!/bin/bash
# A row of arrays.tsv joined with md's own parameters (level, layout, chunk
# and data offset as mdadm --examine gives them) by quillomere-join,
# quillomere-mount and the nbdkit plugin, byte for byte against /dev/mdX as
# md served it; with each member in turn missing where the level can lose one.
# Usage: join_row.sh JOIN MOUNT PLUGIN CACHE SEEDED_TREE NAME
set -euo pipefail
join=$(realpath "$1")
mount_program=$(realpath "$2")
plugin=$(realpath "$3")
source "$(dirname "${BASH_SOURCE[0]}")/mdvm.sh"
md_use "$4" "$5" "$6"

work=$(mktemp -d /tmp/quill-md-join.XXXXXX)
mnt=$work/mnt
cleanup() {
    if mountpoint -q "$mnt" 2>/dev/null; then
        fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt"

# A plugin built with AddressSanitizer loads only with its runtime first
# (MD_NBDKIT_PRELOAD, set by CMakeLists.txt in such builds).
nbdkit=(nbdkit)
if [ -n "${MD_NBDKIT_PRELOAD:-}" ]; then
    nbdkit=(env "LD_PRELOAD=$MD_NBDKIT_PRELOAD" ASAN_OPTIONS=detect_leaks=0 nbdkit)
fi

level=$(sed -n 's/^LEVEL=//p' "$MD_DIR/row")
# md's RAID-1 has no chunk: any block size reads it.
if [ "$level" = 1 ]; then
    chunk=65536
else
    chunk=$(md_chunk "$MD_DIR")
fi
offset=$(md_data_offset "$MD_DIR")
mapfile -t members < <(md_members "$MD_DIR")
truth=$MD_DIR/truth.img
args=(-b "$chunk" --offset "$offset")
plugin_args=(block="$chunk" offset="$offset")
can_lose=0
case $level in
    0)
        # md's zones over members of several sizes, in the layout md
        # recorded; over members of one size md names none.
        layout=$(md_examine "$MD_DIR" Layout)
        case $layout in
            original|alternate)
                args+=(-l 0 --layout "$layout")
                plugin_args+=(level=0 layout="$layout") ;;
        esac ;;
    4)
        args+=(-l 4)
        plugin_args+=(level=4)
        can_lose=1 ;;
    5)
        layout=$(md_examine "$MD_DIR" Layout)
        args+=(-l 5 --layout "$layout")
        plugin_args+=(level=5 layout="$layout")
        can_lose=1 ;;
    1)
        args+=(-l 1)
        plugin_args+=(level=1)
        can_lose=1 ;;
    10)
        # mdadm --examine says "near=2"; md's name is n2.
        layout=$(md_examine "$MD_DIR" Layout | sed -E 's/^near=/n/; s/^far=/f/; s/^offset=/o/')
        args+=(-l 10 --layout "$layout")
        plugin_args+=(level=10 layout="$layout")
        can_lose=1 ;;
    *) md_wrong "level $level has no join here yet (tests/md/CMakeLists.txt registers it)" ;;
esac
# The data area's length where md's ends before the member does: the used
# device size (sectors in 1.x, KiB in 0.90), or for a stripe set the
# available size in whole chunks. Over members of one size it is the data
# area itself, and saying it changes nothing.
used=$(md_examine "$MD_DIR" "Used Dev Size")
if [ -n "$used" ]; then
    case $used in
        *sectors*) member_size=$(( ${used%% *} * 512 )) ;;
        *) member_size=$(( ${used%% *} * 1024 )) ;;
    esac
else
    avail=$(md_examine "$MD_DIR" "Avail Dev Size")
    member_size=$(( ${avail%% *} * 512 ))
    [ "$chunk" -gt 0 ] && member_size=$(( member_size / chunk * chunk ))
fi
if [ "$level" != 0 ] || [ "$(md_members "$MD_DIR" | xargs -n1 stat -c %s | sort -u | wc -l)" = 1 ]; then
    args+=(--member-size "$member_size")
    plugin_args+=(member-size="$member_size")
fi
echo "$MD_NAME: md's layout: ${args[*]}"

# same WHAT FILE: FILE holds md's bytes exactly.
same() {
    cmp "$2" "$truth" || md_wrong "$1: differs from md's /dev/md0 ($(stat -c %s "$2") bytes, md's $(stat -c %s "$truth"))"
}

# check WHAT MEMBER...: the join, the mount and the plugin of those members.
check() {
    local what=$1
    shift
    "$join" -q "${args[@]}" -o "$work/out.img" "$@" || md_wrong "$what: quillomere-join exit $?"
    same "$what, quillomere-join" "$work/out.img"
    rm -f "$work/out.img"
    "$mount_program" "${args[@]}" "$@" "$mnt" || md_wrong "$what: quillomere-mount exit $?"
    same "$what, quillomere-mount" "$mnt/joined.img"
    fusermount3 -u "$mnt" || md_wrong "$what: the mount does not unmount"
    "${nbdkit[@]}" -U - "$plugin" "$@" "${plugin_args[@]}" \
        --run "nbdcopy \"\$uri\" '$work/out.img'" || md_wrong "$what: the nbdkit plugin: exit $?"
    same "$what, nbdkit plugin" "$work/out.img"
    rm -f "$work/out.img"
}

check "every member" "${members[@]}"
if [ "$can_lose" -ge 1 ]; then
    for ((gone = 0; gone < ${#members[@]}; gone++)); do
        given=("${members[@]}")
        given[gone]=missing
        check "member $gone missing" "${given[@]}"
    done
fi
echo "$MD_NAME: byte-exact"
