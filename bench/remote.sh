#!/usr/bin/env bash
# The join of members on other machines: 4 members, each served by its own
# nbdkit `file` server (parallel, its 16 threads) on a Unix socket, every
# request answered after a delay (nbdkit's delay filter, rdelay=5ms and
# 10ms), as a server across a network would. For each delay, in the same run
# and alternating their order, it times:
#
# - RAID-0: quillomere-join of the 4 addresses against nbdcopy of all 4
#   members at once (4 copies in parallel, the fastest reading libnbd's own
#   tool does);
# - RAID-5 with a member missing (-l 5, the second given as `missing`, its
#   blocks rebuilt from the other 3) against nbdcopy of those 3 at once;
#
# each into a file (in the scratch folder; nbdcopy then copies each member
# into a file of its own there), into a pipe (read by `cat >/dev/null`;
# nbdcopy then copies to `null:`, its fastest destination) and into
# /dev/null (which takes no seek either, so the row copy writes it as a
# pipe; against nbdcopy to `null:`, the reading alone), and prints the
# medians and join/nbdcopy; and, for what the output costs on its own, the
# same join of the member files themselves and join/local.
#
#   bash bench/remote.sh [--size MiB] [--rounds N] [--block SIZE] [--delays "5ms 10ms"]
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
delays="5ms 10ms"
members=4
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --delays) delays=$2; shift 2 ;;
    *) echo "usage: bash bench/remote.sh [--size MiB] [--rounds N] [--block SIZE] [--delays \"5ms 10ms\"]" >&2; exit 2 ;;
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
stop_servers() {
    local pid
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${servers[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    servers=()
}
cleanup() {
    stop_servers
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < members; i++)); do
    head -c "$((size << 20))" /dev/urandom >"$scratch/m$i.img"
done

# Serves every member with `delay` before each answer; their addresses in uris.
uris=()
start_servers() {
    local delay=$1 i tries
    uris=()
    for ((i = 0; i < members; i++)); do
        rm -f "$scratch/m$i.pid" "$scratch/m$i.sock"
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
}

# The join of the row's members (`level`, `into`) by address, or of their
# files with `local`, and nbdcopy of the members it reads, all at once. The
# layout is given as it is (--as-given): random members hold no structures
# to check it against.
join_members() {
    local args=(-q --as-given -b "$block") members=("${uris[@]}") i
    if [ "${1:-}" = local ]; then
        members=()
        for ((i = 0; i < ${#uris[@]}; i++)); do members+=("$scratch/m$i.img"); done
    fi
    if [ "$level" = 5 ]; then
        args+=(-l 5 "${members[0]}" missing "${members[@]:2}")
    else
        args+=("${members[@]}")
    fi
    case $into in
    file)
        rm -f "$scratch/out.img"
        "$join" -o "$scratch/out.img" "${args[@]}"
        ;;
    pipe) "$join" -o /dev/stdout "${args[@]}" | cat >/dev/null ;;
    null) "$join" -o /dev/null "${args[@]}" ;;
    esac
}
copy_in_parallel() {
    local i pids=() read=(0 1 2 3)
    [ "$level" = 5 ] && read=(0 2 3)
    for i in "${read[@]}"; do
        if [ "$into" = file ]; then
            rm -f "$scratch/copy$i.img"
            nbdcopy "${uris[$i]}" "$scratch/copy$i.img" &
        else
            nbdcopy "${uris[$i]}" null: &
        fi
        pids+=("$!")
    done
    wait "${pids[@]}"
}

printf "%d members of %d MiB, each its own nbdkit; block %s; %d rounds; median seconds\n" \
    "$members" "$size" "$block" "$rounds"
printf "%-6s %-15s %-5s %6s %8s %6s %13s %11s\n" delay layout into join nbdcopy local join/nbdcopy join/local
for delay in $delays; do
    start_servers "$delay"
    for level in 0 5; do
        for into in file pipe null; do
            # One of each untimed, then the timed rounds, the order turning
            # every round.
            join_members
            copy_in_parallel
            : >"$scratch/join.t"
            : >"$scratch/copy.t"
            : >"$scratch/local.t"
            for ((round = 0; round < rounds; round++)); do
                if ((round % 2 == 0)); then order="join copy local"; else order="local copy join"; fi
                for what in $order; do
                    case $what in
                    join) seconds join_members >>"$scratch/join.t" ;;
                    copy) seconds copy_in_parallel >>"$scratch/copy.t" ;;
                    local) seconds join_members local >>"$scratch/local.t" ;;
                    esac
                done
            done
            rm -f "$scratch/out.img" "$scratch"/copy*.img
            j=$(median <"$scratch/join.t")
            c=$(median <"$scratch/copy.t")
            l=$(median <"$scratch/local.t")
            layout="RAID-0, 4"
            [ "$level" = 5 ] && layout="RAID-5, 3 of 4"
            awk -v d="$delay" -v n="$layout" -v o="$into" -v j="$j" -v c="$c" -v l="$l" \
                'BEGIN { printf "%-6s %-15s %-5s %6.2f %8.2f %6.2f %13.2f %11.2f\n", d, n, o, j, c, l, j / c, j / l }'
        done
    done
    stop_servers
done
