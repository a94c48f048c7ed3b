#!/usr/bin/env bash
# The join of members on other machines: 4 members, each served by its own
# nbdkit `file` server (parallel, its 16 threads) on a Unix socket, every
# request answered after 5 ms (nbdkit's delay filter, rdelay=5ms), as a
# server across a network would. In the same run and alternating their
# order, it times quillomere-join of the 4 addresses into /dev/null and
# nbdcopy of all 4 members at once into /dev/null (4 copies in parallel, the
# fastest reading libnbd's own tool does), and prints the medians and
# join/nbdcopy.
#
#   bash bench/remote.sh [--size MiB] [--rounds N] [--block SIZE] [--delay 5ms]
#
# The members are made in a scratch folder in /dev/shm (else under /tmp or
# $TMPDIR), so that the servers read from memory; every server is stopped
# and the folder removed on every path out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
source "$QUILL_ROOT/bench/timing.sh"

size=256
rounds=5
block=64K
delay=5ms
members=4
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    *) echo "usage: bash bench/remote.sh [--size MiB] [--rounds N] [--block SIZE] [--delay 5ms]" >&2; exit 2 ;;
    esac
done

bench_build quillomere-join
join="$BENCH_BUILD/cli/quillomere-join"

place=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    place=/dev/shm
fi
scratch=$(mktemp -d "$place/quill-remote-XXXXXX")
servers=()
cleanup() {
    local pid
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${servers[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

uris=()
for ((i = 0; i < members; i++)); do
    head -c "$((size << 20))" /dev/urandom >"$scratch/m$i.img"
    # In the foreground, a child of this script, so that it is stopped here.
    nbdkit -f -r -U "$scratch/m$i.sock" -P "$scratch/m$i.pid" --filter=delay \
        file "$scratch/m$i.img" rdelay="$delay" 2>"$scratch/m$i.log" &
    servers+=("$!")
    uris+=("nbd+unix:///?socket=$scratch/m$i.sock")
done
for ((i = 0; i < members; i++)); do
    tries=0
    until [ -s "$scratch/m$i.pid" ]; do
        if ! kill -0 "${servers[$i]}" 2>/dev/null || [ $((tries += 1)) -gt 200 ]; then
            echo "remote: cannot serve m$i.img: $(cat "$scratch/m$i.log")" >&2
            exit 1
        fi
        sleep 0.05
    done
done

join_members() { "$join" -q -b "$block" -o /dev/null "${uris[@]}"; }
copy_in_parallel() {
    local uri pids=()
    for uri in "${uris[@]}"; do
        nbdcopy "$uri" null: &
        pids+=("$!")
    done
    wait "${pids[@]}"
}

# One of each untimed, then the timed rounds, the order turning every round.
join_members
copy_in_parallel
: >"$scratch/join.t"
: >"$scratch/copy.t"
for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 0)); then order="join copy"; else order="copy join"; fi
    for what in $order; do
        case $what in
        join) seconds join_members >>"$scratch/join.t" ;;
        copy) seconds copy_in_parallel >>"$scratch/copy.t" ;;
        esac
    done
done
j=$(median <"$scratch/join.t")
c=$(median <"$scratch/copy.t")
printf "%d members of %d MiB, each its own nbdkit with rdelay=%s; block %s; %d rounds; median seconds\n" \
    "$members" "$size" "$delay" "$block" "$rounds"
printf "%8s %8s %14s\n" join nbdcopy join/nbdcopy
awk -v j="$j" -v c="$c" 'BEGIN { printf "%8.2f %8.2f %14.2f\n", j, c, j / c }'
