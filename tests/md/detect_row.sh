#!/bin/bash
# quillomere-join -b auto on the members of a row of arrays.tsv, as md left
# them and with md's superblocks zeroed, given in md's order and reversed:
# where it joins, the image must be md's /dev/mdX byte for byte (with the
# superblocks zeroed that md keeps after the data, md's bytes and then
# what lies past md's data area); it may refuse (exit 3), never join
# wrongly. What --detect says is printed.
# Usage: detect_row.sh JOIN CACHE SEEDED_TREE NAME
set -euo pipefail
join=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/mdvm.sh"
md_use "$2" "$3" "$4"

work=$(mktemp -d /tmp/quill-md-detect.XXXXXX)
trap 'rm -rf "$work"' EXIT


mapfile -t members < <(md_members "$MD_DIR")
metadata=$(sed -n 's/^METADATA=//p' "$MD_DIR/row")

# The members with md's superblock overwritten by zeros: 1.x keeps it at
# "Super Offset", 0.90 in the last 64 KiB-aligned 64 KiB of the member.
zeroed=()
for ((i = 0; i < ${#members[@]}; i++)); do
    copy=$work/z$i.img
    cp --sparse=always "${members[$i]}" "$copy"
    if [ "$metadata" = 0.90 ]; then
        size=$(stat -c %s "$copy")
        at=$(( (size & ~65535) - 65536 ))
    else
        at=$(( $(sed -n 's/^ *Super Offset : \([0-9]*\) sectors.*/\1/p' "$MD_DIR/examine-$i.txt") * 512 ))
    fi
    dd if=/dev/zero of="$copy" bs=4096 count=1 seek=$((at / 4096)) conv=notrunc status=none
    zeroed+=("$copy")
done

reversed() { local i; for ((i = $# ; i >= 1; i--)); do echo "${!i}"; done; }

answered=0
# attempt WHAT IMAGE...: the detection's report, then its join.
attempt() {
    local what=$1 status=0
    shift
    echo "== $MD_NAME, $what"
    "$join" --detect "$@" 2>/dev/null | head -n 5 || true
    "$join" -q -b auto -o "$work/out.img" "$@" 2>"$work/err" || status=$?
    case $status in
        0)
            local length truth_length
            length=$(stat -c %s "$work/out.img")
            truth_length=$(stat -c %s "$MD_DIR/truth.img")
            # Where md keeps its superblock after the data (1.0, 0.90), only
            # the superblock says where the data area ends: without it the
            # members' last bytes past md's area are joined too, after md's
            # bytes. Nothing in the data marks that end.
            if [ "$length" -gt "$truth_length" ] && [[ $what == *zeroed* ]] &&
                [[ $metadata == 1.0 || $metadata == 0.90 ]] &&
                cmp -n "$truth_length" "$work/out.img" "$MD_DIR/truth.img"; then
                answered=$((answered + 1))
                echo "-> joined md's image, then $((length - truth_length)) bytes from past md's data area"
            else
                cmp "$work/out.img" "$MD_DIR/truth.img" \
                    || md_wrong "$what: -b auto joined another image than md's /dev/md0 ($length bytes, md's $truth_length)"
                answered=$((answered + 1))
                echo "-> joined md's image exactly"
            fi ;;
        3) echo "-> refused: $(head -n 3 "$work/err")" ;;
        *) cat "$work/err" >&2; md_wrong "$what: -b auto exit $status" ;;
    esac
    rm -f "$work/out.img"
}

attempt "as md left them" "${members[@]}"
mapfile -t back < <(reversed "${members[@]}")
attempt "as md left them, reversed" "${back[@]}"
attempt "superblocks zeroed" "${zeroed[@]}"
mapfile -t back < <(reversed "${zeroed[@]}")
attempt "superblocks zeroed, reversed" "${back[@]}"
echo "$MD_NAME: $answered of 4 joined exactly, the rest refused"
