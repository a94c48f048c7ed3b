# What the benchmark scripts share: the Release build they time, and how
# they take and sum up times. Sourced after scripts/common.sh, not run.

# Installs what is missing, configures build-bench (or $QUILL_BENCH_BUILD_DIR)
# as a Release build on first use and builds the targets given; the folder
# is left in BENCH_BUILD.
bench_build() {
    cd "$QUILL_ROOT"
    quill_install_deps
    BENCH_BUILD="${QUILL_BENCH_BUILD_DIR:-build-bench}"
    if [ ! -f "$BENCH_BUILD/CMakeCache.txt" ]; then
        cmake -S "$QUILL_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$BENCH_BUILD" --target "$@" >/dev/null
}

# Seconds, as a decimal, that the command given takes.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
