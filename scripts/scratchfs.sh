# File systems made for one test or benchmark run: on a loop device over a
# sparse file (XFS with reflink, btrfs, ext4) or in memory (tmpfs), all in
# one scratch folder, and every one unmounted, detached and removed on every
# way out. Sourced, not run; needs root.

# scratch_begin NAME: a scratch folder in $work, under $TMPDIR or /tmp,
# removed at exit with all it holds.
scratch_begin() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    scratch_mounts=()
    scratch_loops=()
    trap scratch_end EXIT
}

scratch_end() {
    local m l
    for m in "${scratch_mounts[@]}"; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    for l in "${scratch_loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -rf "$work"
}

# scratch_loop FILE [losetup options]: FILE attached, the device in $loop,
# detached at exit if not before.
scratch_loop() {
    loop=$(losetup -f --show "${@:2}" "$1")
    scratch_loops+=("$loop")
}

# scratch_fs TYPE MIB: a fresh file system of that type (xfs, btrfs, ext4,
# tmpfs) and size, mounted at $work/mnt-TYPE; that folder in $dir.
scratch_fs() {
    local fs=$1 image=$work/$1.img
    dir=$work/mnt-$fs
    mkdir -p "$dir"
    if [ "$fs" = tmpfs ]; then
        mount -t tmpfs -o size="$2"m none "$dir"
    else
        rm -f "$image"
        truncate -s "$2"M "$image"
        case $fs in
        xfs) mkfs.xfs -q -f -m reflink=1 "$image" ;;
        btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
        ext4) mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 "$image" ;;
        esac
        scratch_loop "$image"
        mount "$loop" "$dir"
    fi
    scratch_mounts+=("$dir")
}
