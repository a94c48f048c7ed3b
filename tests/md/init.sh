#!/bin/busybox sh
# shellcheck shell=dash
# The VM's /init: loads md's modules, runs the job script of the first disk
# (a tar archive) and powers off, whatever the job did, so that a run ends
# when its job ends rather than at the host's timeout.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /run /tmp /job /out
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/lib/modules/$module" || echo "QUILL-VM: insmod $module failed"
done < /modules.load
# The disks appear once virtio_blk has probed them.
n=0
while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
if tar -xf /dev/vda -C /job; then
    sh -e /job/job.sh
    echo "QUILL-VM: job exit $?"
else
    echo "QUILL-VM: no job on /dev/vda"
fi
sync
poweroff -f
