#!/usr/bin/env bash
# The detection's tests on volumes filled from many seeds: a test that holds
# on one content and fails on another shows a weakness of the detection.
# Not run by CI (which runs the default seed); minutes per seed.
#   stress_seeds.sh [BUILD_DIR] [SEED...]   (default: build, seeds 2-11)
# quill_detect_tests runs for several seeds at once (each seed's volumes
# have names of their own); the command-line and window tests, which share
# a scratch folder, one seed after another. The tests build each seed's
# volumes beside their own (about 2 GB a seed), removed after each run. Each
# seed's failed tests are listed in BUILD_DIR/stress/report-SEEDS.txt.
set -uo pipefail
build=$(realpath "${1:-build}")
shift || true
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(2 3 4 5 6 7 8 9 10 11)
report=$build/stress/report-$(IFS=-; echo "${seeds[*]}").txt
mkdir -p "$build/stress"
: >"$report"
at_once=$(( $(nproc) / 3 > 0 ? $(nproc) / 3 : 1 ))
# A seed's volumes, removed as soon as its run is over: all seeds' at once
# would fill the disk.
remove_volumes() { rm -rf "$build"/tests/*/volumes/*-seed"$1"v*; }
running=0
for seed in "${seeds[@]}"; do
    (QUILL_TEST_SEED=$seed "$build/tests/detect/quill_detect_tests" --gtest_brief=1 \
        >"$build/stress/seed$seed.log" 2>&1; remove_volumes "$seed") &
    running=$((running + 1))
    if [ "$running" -ge "$at_once" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
for seed in "${seeds[@]}"; do
    log=$build/stress/seed$seed.log
    QUILL_TEST_SEED=$seed "$build/tests/detect/quill_detect_command_tests" --gtest_brief=1 \
        >>"$log" 2>&1
    QUILL_TEST_SEED=$seed QT_QPA_PLATFORM=offscreen "$build/tests/ui/DetectLayoutCommandTest" \
        >>"$log" 2>&1
    failed=$(grep -E '^\[  FAILED  \] [^ ]+(,| \()|^FAIL! ' "$log" |
        sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' | sort -u)
    echo "seed $seed: $(echo -n "$failed" | grep -c .) failed" | tee -a "$report"
    [ -z "$failed" ] || sed 's/^/    /' <<<"$failed" | tee -a "$report"
    remove_volumes "$seed"
done
