#!/bin/bash
# Arrays the Linux md driver made, as the tests' truth: each row of
# arrays.tsv is created by mdadm in a small VM of Debian's kernel (QEMU,
# software emulation), a volume made here is written through /dev/mdX, and
# /dev/mdX is copied out. Results are cached under CACHE, keyed by the row,
# the scripts that make it, the seed and the .deb versions.
#
#   mdvm.sh build CACHE SEEDED_TREE NAME   make row NAME (or reuse it)
#   mdvm.sh path  CACHE SEEDED_TREE NAME   the same, then print its folder
#   mdvm.sh describe CACHE SEEDED_TREE NAME   the same, then KEY=VALUE lines:
#       folder, members (their count), chunk and data_offset (bytes), layout
#   mdvm.sh list                           the table's rows, comments dropped
#
# A row's folder holds m0.img m1.img ... (the members as md left them),
# truth.img (/dev/mdX), examine-N.txt (mdadm --examine of member N),
# detail.txt, mdstat.txt, row (its parameters as shell assignments) and
# console.log (the VM's serial console). Other tests source this file and
# call md_use CACHE SEEDED_TREE NAME, then the md_* functions on MD_DIR.
set -euo pipefail
# A failure inside $(...) must stop there too, not run on with what it left.
shopt -s inherit_errexit

MD_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MD_TABLE=${MD_TABLE:-$MD_HERE/arrays.tsv}
# Seconds a VM may run before it is killed: a hung kernel must fail its test,
# never hang the suite.
MD_VM_TIMEOUT=${MD_VM_TIMEOUT:-300}

md_fail() { echo "mdvm: $*" >&2; exit 1; }

# The table's rows, comments dropped, one space between fields.
md_rows() {
    awk '!/^[[:space:]]*#/ && NF { $1 = $1; print }' "$MD_TABLE"
}

# md_table_row NAME: the table's line for NAME.
md_table_row() {
    local line
    line=$(md_rows | awk -v n="$1" '$1 == n { print; exit }')
    [ -n "$line" ] || md_fail "no row $1 in $MD_TABLE"
    echo "$line"
}

# Debian's kernel, mdadm and busybox-static, downloaded once per cache; never
# installed on this machine. Prints the folder of the .debs.
md_debs() {
    local debs=$MD_CACHE/debs
    if [ ! -f "$debs/.complete" ]; then
        rm -rf "$debs.tmp"
        mkdir -p "$debs.tmp"
        local kernel
        if ! (cd "$debs.tmp" && apt-get download -q linux-image-amd64 mdadm busybox-static) >&2; then
            md_fail "apt-get download of linux-image-amd64, mdadm and busybox-static failed (is Debian's archive reachable?); the md arrays cannot be made without them"
        fi
        # The metapackage names the kernel package itself.
        kernel=$(dpkg-deb -f "$debs.tmp"/linux-image-amd64_*.deb Depends | grep -o 'linux-image-[0-9][^ ,]*' | head -n 1)
        [ -n "$kernel" ] || md_fail "linux-image-amd64 names no kernel package"
        (cd "$debs.tmp" && apt-get download -q "$kernel") >&2 \
            || md_fail "apt-get download $kernel failed (is Debian's archive reachable?)"
        rm -f "$debs.tmp"/linux-image-amd64_*.deb
        touch "$debs.tmp/.complete"
        rm -rf "$debs"
        mv "$debs.tmp" "$debs"
    fi
    echo "$debs"
}

# The modules md needs, with what they depend on, in an order insmod can load
# them. The kernel package has no modules.dep (depmod writes it on install),
# so the dependencies are read from each module's own modinfo section.
md_modules() {
    local moddir=$1
    local -A file=() seen=()
    local f name
    while IFS= read -r f; do
        name=$(basename "$f" .ko)
        file[${name//-/_}]=${f#"$moddir"/}
    done < <(find "$moddir" -name '*.ko')
    visit() {
        local m=${1//-/_} dep
        [ -n "${seen[$m]:-}" ] && return 0
        seen[$m]=1
        [ -n "${file[$m]:-}" ] || return 0   # built in
        for dep in $(tr '\0' '\n' < "$moddir/${file[$m]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
            visit "$dep"
        done
        echo "${file[$m]}"
    }
    # crc32c_generic is asked for by name at run time (libcrc32c), not a
    # dependency modinfo lists.
    for name in crc32c_generic virtio_pci virtio_blk md_mod linear raid0 raid1 raid10 raid456; do
        visit "$name"
    done
}

# The kernel and the initramfs, made once per set of .debs. Prints their
# folder (vmlinuz, initrd.cpio).
md_vm() {
    local debs key vm
    debs=$(md_debs)
    key=$( { (cd "$debs" && ls ./*.deb); cat "$MD_HERE/init.sh"; declare -f md_vm md_modules; } \
           | sha256sum | cut -c1-16)
    vm=$MD_CACHE/vm-$key
    if [ ! -f "$vm/initrd.cpio" ]; then
        rm -rf "$vm.tmp"
        mkdir -p "$vm.tmp/x" "$vm.tmp/initrd/bin" "$vm.tmp/initrd/sbin" "$vm.tmp/initrd/lib/modules"
        local d
        for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$vm.tmp/x"; done
        local x=$vm.tmp/x root=$vm.tmp/initrd moddir
        moddir=$(echo "$x"/lib/modules/*)
        [ -d "$moddir" ] || md_fail "no modules in the kernel package"
        cp "$x"/boot/vmlinuz-* "$vm.tmp/vmlinuz"
        cp "$x/bin/busybox" "$root/bin/busybox"
        cp "$x/sbin/mdadm" "$root/sbin/mdadm"
        # mdadm is linked dynamically; Debian 12's own libraries serve it.
        local lib
        for lib in $(ldd "$x/sbin/mdadm" | grep -o '/[^ ]*'); do
            mkdir -p "$root$(dirname "$lib")"
            cp -L "$lib" "$root$lib"
        done
        local m
        md_modules "$moddir" > "$root/modules.load"
        while read -r m; do
            mkdir -p "$root/lib/modules/$(dirname "$m")"
            cp "$moddir/$m" "$root/lib/modules/$m"
        done < "$root/modules.load"
        install -m 755 "$MD_HERE/init.sh" "$root/init"
        (cd "$root" && find . | LC_ALL=C sort | "$x/bin/busybox" cpio -o -H newc 2>/dev/null) > "$vm.tmp/initrd.cpio"
        rm -rf "$x" "$vm"
        # The VM of older .debs or scripts serves no row any more.
        local old
        for old in "$MD_CACHE"/vm-*; do
            [[ $old =~ /vm-[0-9a-f]{16}$ ]] && rm -rf "$old"
        done
        mv "$vm.tmp" "$vm"
    fi
    echo "$vm"
}

# md_volume KIND:MIB FILE DIR: the volume written through the array, filled
# with the tests' seeded files (QUILL_TEST_SEED).
md_volume() {
    local kind=${1%%:*} mib=${1#*:} out=$2 dir=$3
    "$MD_SEEDED_TREE" - $((mib / 4)) "$dir/files" >/dev/null
    case $kind in
        ext4)
            truncate -s "${mib}M" "$out"
            mke2fs -q -F -t ext4 -d "$dir/files" "$out" ;;
        fat32)
            rm -f "$out"
            mkfs.fat -F 32 -S 512 -s 1 -C "$out" $((mib * 1024)) >/dev/null
            mcopy -s -i "$out" "$dir"/files/* ::/ ;;
        *) md_fail "unknown content $1" ;;
    esac
    rm -rf "$dir/files"
}

# md_row_dir NAME: row NAME made (or taken from the cache); prints its folder.
# Rows are made under a lock each, so parallel tests wait for one VM run.
md_row_dir() {
    local name=$1 row vm key dir
    row=$(md_table_row "$name")
    # Not in an && list: set -e must stop md_vm at its first failure.
    vm=$(exec 8> "$MD_CACHE/.vm.lock"; flock 8; md_vm)
    key=$( { echo "$row"; echo "seed ${QUILL_TEST_SEED:-}"; basename "$vm";
             cat "$MD_HERE/job.sh"; declare -f md_volume md_make_row; } | sha256sum | cut -c1-16)
    dir=$MD_CACHE/rows/$name-$key
    mkdir -p "$MD_CACHE/rows"
    (
        flock 9
        [ -f "$dir/truth.img" ] || md_make_row "$row" "$vm" "$dir"
    ) 9> "$MD_CACHE/rows/$name.lock" >&2
    echo "$dir"
}

# md_make_row ROW VM DIR: one VM run that makes the row's array.
md_make_row() {
    local row=$1 vm=$2 dir=$3
    local name level layout chunk metadata sizes content
    read -r name level layout chunk metadata sizes content <<<"$row"
    local tmp=$dir.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp/job" "$tmp/out"
    local -a size_list
    IFS=, read -r -a size_list <<<"$sizes"
    local count=${#size_list[@]} total=0 i
    md_volume "$content" "$tmp/volume.img" "$tmp"
    cat > "$tmp/job/row" <<ROW
NAME=$name
LEVEL=$level
LAYOUT=$layout
CHUNK=$chunk
METADATA=$metadata
COUNT=$count
VOLUME_BYTES=$(stat -c %s "$tmp/volume.img")
ROW
    cp "$MD_HERE/job.sh" "$tmp/job/job.sh"
    (cd "$tmp/job" && tar -cf "$tmp/job.tar" row job.sh)
    truncate -s 1M "$tmp/report.tar"
    local -a drives=(-drive "file=$tmp/job.tar,format=raw,if=virtio,readonly=on"
                     -drive "file=$tmp/volume.img,format=raw,if=virtio,readonly=on"
                     -drive "file=$tmp/report.tar,format=raw,if=virtio"
                     -drive "file=$tmp/truth.img,format=raw,if=virtio")
    for ((i = 0; i < count; i++)); do
        truncate -s "${size_list[$i]}M" "$tmp/m$i.img"
        total=$((total + size_list[i]))
        drives+=(-drive "file=$tmp/m$i.img,format=raw,if=virtio,cache=unsafe")
    done
    truncate -s "${total}M" "$tmp/truth.img"
    local status=0
    timeout -k 10 "$MD_VM_TIMEOUT" qemu-system-x86_64 -accel tcg -m 512 -smp 1 \
        -nodefaults -nic none -no-reboot -display none -monitor none -serial "file:$tmp/console.log" \
        -kernel "$vm/vmlinuz" -initrd "$vm/initrd.cpio" \
        -append "console=ttyS0 panic=-1 loglevel=4" "${drives[@]}" </dev/null || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        md_console "$tmp"
        md_fail "row $name: the VM did not finish within $MD_VM_TIMEOUT s and was killed"
    fi
    [ "$status" -eq 0 ] || { md_console "$tmp"; md_fail "row $name: qemu exited with $status"; }
    if ! tar -xf "$tmp/report.tar" -C "$tmp/out" 2>/dev/null || [ "$(cat "$tmp/out/status" 2>/dev/null)" != ok ]; then
        md_console "$tmp"
        md_fail "row $name: the job in the VM failed (its console above)"
    fi
    truncate -s "$(cat "$tmp/out/size")" "$tmp/truth.img"
    mv "$tmp"/out/* "$tmp/"
    cp "$tmp/job/row" "$tmp/row"
    rm -rf "$tmp/out" "$tmp/job" "$tmp/job.tar" "$tmp/report.tar" "$tmp/volume.img" "$tmp/status"
    # md's resync writes every byte of the members: their zeros made holes
    # again keep a build folder's arrays at the size of their data.
    local image
    for image in "$tmp"/*.img; do fallocate --dig-holes "$image"; done
    # A row made again replaces the one of its old key.
    local old
    for old in "${dir%-*}"-*; do
        [[ $old =~ -[0-9a-f]{16}$ ]] && rm -rf "$old"
    done
    mv "$tmp" "$dir"
}

md_console() {
    echo "---- VM console ($1/console.log) ----" >&2
    cat "$1/console.log" >&2 2>/dev/null || true
    echo "---- end of console ----" >&2
}

# md_use CACHE SEEDED_TREE NAME: row NAME made or found; its folder in
# MD_DIR, its name in MD_NAME (for md_wrong).
md_use() {
    mkdir -p "$1"
    MD_CACHE=$(cd "$1" && pwd)
    MD_SEEDED_TREE=$2
    MD_NAME=$3
    MD_DIR=$(md_row_dir "$MD_NAME")
}

# md_wrong WHAT: a test's failure on the row, and its end.
md_wrong() {
    echo "FAIL: $MD_NAME: $*" >&2
    exit 1
}

# What md says of a row's members, from mdadm --examine of member 0.
# md_examine DIR FIELD: the value of FIELD ("Chunk Size", "Layout"...).
md_examine() {
    # The first such line, without a pipe: a reader that stops early would
    # fail its writer (SIGPIPE under pipefail) now and then.
    sed -n "/^ *$2 : /{s/^ *$2 : //p;q}" "$1/examine-0.txt"
}

# md_data_offset DIR: bytes before the data on every member. 1.0 and 0.90
# keep their superblock at the end, and their data start at 0.
md_data_offset() {
    local sectors
    sectors=$(md_examine "$1" "Data Offset" | awk '{ print $1 }')
    echo $(( ${sectors:-0} * 512 ))
}

# md_chunk DIR: md's chunk in bytes; 0 at levels without one.
md_chunk() {
    local chunk
    chunk=$(md_examine "$1" "Chunk Size")
    case $chunk in
        *K) echo $(( ${chunk%K} * 1024 )) ;;
        '') echo 0 ;;
        *) md_fail "$1: chunk size '$chunk' not understood" ;;
    esac
}

# md_members DIR: the member images in the array's order.
md_members() {
    local n
    n=$(sed -n 's/^COUNT=//p' "$1/row")
    for ((i = 0; i < n; i++)); do echo "$1/m$i.img"; done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "${1:-}" = list ]; then
        md_rows
        exit 0
    fi
    [ $# -eq 4 ] || md_fail "usage: mdvm.sh build|path|describe CACHE SEEDED_TREE NAME"
    md_use "$2" "$3" "$4"
    case $1 in
        build) ;;
        path) echo "$MD_DIR" ;;
        describe)
            echo "folder=$MD_DIR"
            echo "members=$(md_members "$MD_DIR" | wc -l)"
            echo "chunk=$(md_chunk "$MD_DIR")"
            echo "data_offset=$(md_data_offset "$MD_DIR")"
            echo "layout=$(md_examine "$MD_DIR" Layout)" ;;
        *) md_fail "usage: mdvm.sh build|path|describe CACHE SEEDED_TREE NAME" ;;
    esac
fi
