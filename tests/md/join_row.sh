#!/bin/bash
# A row of arrays.tsv joined with md's own parameters (level, layout, chunk
# and data offset as mdadm --examine gives them) by quillomere-join,
# quillomere-mount and the nbdkit plugin, byte for byte against /dev/mdX as
# md served it; with each member in turn missing where the level can lose one,
# and each pair where it can lose two.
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
        # md's RAID-0 arithmetic: zones over members of several sizes, in the
        # layout md recorded, and every member in whole chunks. Over members
        # of one size md names no layout, and both are one zone.
        layout=$(md_examine "$MD_DIR" Layout)
        case $layout in
            original|alternate) ;;
            *) layout=alternate ;;
        esac
        args+=(-l 0 --layout "$layout")
        plugin_args+=(level=0 layout="$layout") ;;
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
    6)
        layout=$(md_examine "$MD_DIR" Layout)
        args+=(-l 6 --layout "$layout")
        plugin_args+=(level=6 layout="$layout")
        can_lose=2 ;;
    *) md_wrong "level $level has no join here yet (tests/md/CMakeLists.txt registers it)" ;;
esac
# Where the data area ends before the metadata (1.0 and 0.90 keep their
# superblock after it), or is shorter than some member (a level that uses the
# smallest one's): md's Used Dev Size, or Avail Dev Size where it gives none
# (RAID-0), in sectors for 1.x and KiB for 0.90. The members' sizes as made.
metadata=$(sed -n 's/^METADATA=//p' "$MD_DIR/row")
sizes=$(for m in "${members[@]}"; do stat -c %s "$m"; done | sort -u | wc -l)
if [ "$metadata" = 1.0 ] || [ "$metadata" = 0.90 ] || { [ "$sizes" -gt 1 ] && [ "$level" != 0 ]; }; then
    # No pipe: a reader that stops at the first line would fail its writer
    # (SIGPIPE under pipefail), now and then.
    line=$(sed -n '/Used Dev Size/{p;q}' "$MD_DIR"/examine-*.txt)
    [ -n "$line" ] || line=$(sed -n '/Avail Dev Size/{p;q}' "$MD_DIR/examine-0.txt")
    count=$(echo "$line" | sed 's/^.*Size : *\([0-9]*\).*$/\1/')
    case $line in
        *sectors*) bytes=$((count * 512)) ;;
        *) bytes=$((count * 1024)) ;;
    esac
    args+=(--member-size "$bytes")
    plugin_args+=(member-size="$bytes")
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
# Each pair: in some row of it data+data, data+P, data+Q and P+Q.
if [ "$can_lose" -ge 2 ]; then
    for ((gone = 0; gone < ${#members[@]}; gone++)); do
        for ((also = gone + 1; also < ${#members[@]}; also++)); do
            given=("${members[@]}")
            given[$gone]=missing
            given[$also]=missing
            check "members $gone and $also missing" "${given[@]}"
        done
    done
fi
echo "$MD_NAME: byte-exact"
