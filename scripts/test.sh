#!/usr/bin/env bash
# Builds Quillomere (installing what is missing) and runs every test.
#   QUILL_BUILD_DIR   build folder (default: build)
#   QUILL_CMAKE_ARGS  extra arguments for the first configure, e.g. -DQUILL_SANITIZE=ON
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$QUILL_ROOT"
quill_install_deps
dir="${QUILL_BUILD_DIR:-build}"
# shellcheck disable=SC2086
quill_build "$dir" ${QUILL_CMAKE_ARGS:-}
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"
