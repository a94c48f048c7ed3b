# shellcheck shell=dash disable=SC1091
# Runs inside the VM (busybox sh -e): creates the array of /job/row with
# mdadm, writes the volume of /dev/vdb through it once md's resync or
# recovery is over (so that parity is md's own), copies /dev/mdX out to
# /dev/vdd as the truth and leaves mdadm's account of every member in a tar
# archive on /dev/vdc. Members are /dev/vde onwards, in the array's order.
. /job/row
echo 2000000 > /proc/sys/dev/raid/speed_limit_max
echo 1000000 > /proc/sys/dev/raid/speed_limit_min
letters=efghijklmnopqrstuvwxyz
devices=
i=0
while [ "$i" -lt "$COUNT" ]; do
    devices="$devices /dev/vd$(echo "$letters" | cut -c$((i + 1)))"
    i=$((i + 1))
done
set -- --create /dev/md0 --run --level="$LEVEL" --raid-devices="$COUNT" --metadata="$METADATA"
[ "$CHUNK" = - ] || set -- "$@" --chunk="$CHUNK"
[ "$LAYOUT" = - ] || set -- "$@" --layout="$LAYOUT"
# shellcheck disable=SC2086
mdadm "$@" $devices
# mdadm --wait returns at once (exit 1) where md has not begun its resync or
# recovery yet, as well as at levels that have none: wait until md says the
# array is idle and whole, so that the volume lands on a finished array and
# P and Q are md's own.
md=/sys/block/md0/md
n=0
while { [ -e "$md/sync_action" ] && [ "$(cat "$md/sync_action")" != idle ]; } ||
      { [ -e "$md/degraded" ] && [ "$(cat "$md/degraded")" != 0 ]; }; do
    mdadm --wait /dev/md0 || sleep 0.1
    n=$((n + 1))
    if [ "$n" -ge 3000 ]; then
        echo "QUILL-VM: md's resync does not end"
        cat /proc/mdstat
        exit 1
    fi
done
cat /proc/mdstat
size=$(blockdev --getsize64 /dev/md0)
if [ "$VOLUME_BYTES" -gt "$size" ]; then
    echo "QUILL-VM: the volume ($VOLUME_BYTES bytes) is larger than the array ($size bytes)"
    exit 1
fi
dd if=/dev/vdb of=/dev/md0 bs=1M count=$((VOLUME_BYTES / 1048576)) conv=fsync
sync
echo "$size" > /out/size
dd if=/dev/md0 of=/dev/vdd bs=1M conv=fsync
mdadm --detail /dev/md0 > /out/detail.txt
cat /proc/mdstat > /out/mdstat.txt
mdadm --stop /dev/md0
i=0
for d in $devices; do
    mdadm --examine "$d" > "/out/examine-$i.txt"
    i=$((i + 1))
done
echo ok > /out/status
tar -cf /dev/vdc -C /out .
sync
