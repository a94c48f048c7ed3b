#!/usr/bin/env bash
# The detection's tests on volumes filled from many seeds: a test that holds
# on one content and fails on another shows a weakness of the detection.
# Not run by CI (which runs the default seed); minutes per seed.
#   stress_seeds.sh [BUILD_DIR] [SEED...]   (default: build, seeds 2-11)
# The tests build each seed's volumes beside their own (about 2 GB a seed),
# and they are removed after its run; seeds may run at once from several
# calls. Each seed's failed tests are listed in BUILD_DIR/stress/report-SEEDS.txt.
set -uo pipefail
build=$(realpath "${1:-build}")
shift || true
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(2 3 4 5 6 7 8 9 10 11)
report=$build/stress/report-$(IFS=-; echo "${seeds[*]}").txt
mkdir -p "$build/stress"
: >"$report"
for seed in "${seeds[@]}"; do
    log=$build/stress/seed$seed.log
    : >"$log"
    # The test binaries keep their volumes beside them: a scratch folder of
    # this seed's own, built once.
    for binary in detect/quill_detect_tests detect/quill_detect_command_tests; do
        QUILL_TEST_SEED=$seed "$build/tests/$binary" --gtest_brief=1 >>"$log" 2>&1
    done
    QUILL_TEST_SEED=$seed QT_QPA_PLATFORM=offscreen "$build/tests/ui/DetectLayoutCommandTest" \
        >>"$log" 2>&1
    failed=$(grep -E '^\[  FAILED  \] [^ ]+(,| \()|^FAIL! ' "$log" | sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' | sort -u)
    rm -rf "$build"/tests/*/volumes/*-seed"$seed"v*
    echo "seed $seed: $(echo -n "$failed" | grep -c .) failed" | tee -a "$report"
    [ -z "$failed" ] || sed 's/^/    /' <<<"$failed" | tee -a "$report"
done
