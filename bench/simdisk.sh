# Simulated disks: each one an image file served by its own nbdkit `file`
# server and shown as a file by nbdfuse. Sourced, not run.
#
#   simdisk_start IMAGE FOLDER [nbdkit filter arguments...]
#       serves IMAGE read-only at FOLDER/disk, the path it leaves in
#       SIMDISK_FILE (not printed: the disks must be started in this shell,
#       not a subshell, for simdisk_stop_all to know them); without
#       filter arguments it answers like a slow disk (one request at a time,
#       each after 20 ms)
#   simdisk_stop_all
#       unmounts every disk started here, which ends its nbdfuse and nbdkit
#
# The caller sets `trap simdisk_stop_all EXIT` first, so that no mount or
# server outlives it on any path.
#
# Slow disk:    simdisk_start m0.img mnt0; first=$SIMDISK_FILE
# Failing disk: simdisk_start m1.img mnt1 --filter=error error-pread-rate=100%
# Hanging disk: simdisk_start m2.img mnt2 --filter=delay rdelay=600s

SIMDISK_MOUNTS=()
SIMDISK_PIDS=()

simdisk_start() {
    local image=$1 folder=$2
    shift 2
    [ $# -gt 0 ] || set -- --filter=noparallel --filter=delay rdelay=20ms
    # Options (--filter=...) go before the plugin, parameters after it.
    local options=() parameters=() word
    for word in "$@"; do
        case $word in
        --*) options+=("$word") ;;
        *) parameters+=("$word") ;;
        esac
    done
    mkdir -p "$folder"
    rm -f "$folder.pid"
    # nbdfuse runs the server on its own socket pair and stays in the
    # foreground until the folder is unmounted; --exit-with-parent ends the
    # server with it, whatever happens to this script.
    nbdfuse -r -P "$folder.pid" "$folder/disk" \
        --command nbdkit -s --exit-with-parent -r "${options[@]}" file "$image" "${parameters[@]}" \
        >"$folder.log" 2>&1 &
    SIMDISK_PIDS+=("$!")
    SIMDISK_MOUNTS+=("$folder")
    local tries=0
    until [ -s "$folder.pid" ] && [ -e "$folder/disk" ]; do
        if ! kill -0 "${SIMDISK_PIDS[-1]}" 2>/dev/null || [ $((tries += 1)) -gt 200 ]; then
            echo "simdisk: cannot serve $image: $(cat "$folder.log")" >&2
            return 1
        fi
        sleep 0.05
    done
    SIMDISK_FILE=$folder/disk
}

simdisk_stop_all() {
    local folder pid
    for folder in "${SIMDISK_MOUNTS[@]}"; do
        fusermount3 -u "$folder" 2>/dev/null || fusermount3 -uz "$folder" 2>/dev/null || true
    done
    for pid in "${SIMDISK_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for folder in "${SIMDISK_MOUNTS[@]}"; do
        rmdir "$folder" 2>/dev/null || true
        rm -f "$folder.pid" "$folder.log"
    done
    SIMDISK_MOUNTS=()
    SIMDISK_PIDS=()
}
