#!/usr/bin/env bash
# Builds the join benchmark with optimisation and runs it; arguments go to it
# (--dir FOLDER for the members, default /tmp; --pairs N; --block BYTES, again
# for more; --quick; --batched-only leaves out the one-block loop).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$QUILL_ROOT"
quill_install_deps
dir="${QUILL_BENCH_BUILD_DIR:-build-bench}"
QUILL_BUILD_TARGET=quill_bench_join quill_build "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
exec "$dir/bench/quill_bench_join" "$@"
