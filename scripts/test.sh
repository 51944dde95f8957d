#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
# The libraries keep one dependency order; an include from above fails here,
# before anything is built.
python3 "$root/scripts/check-layers.py" --root "$root"
cmake_args=()
# A CI run builds once from a clean clone: no compiler cache to fill.
if [ -n "${CI:-}" ]; then
  cmake_args+=(-DLUMORA_CCACHE=OFF)
fi
cmake -S "$root" -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build"
# GL tests fail instead of skipping when no OpenGL ES context can be made.
export LUMORA_REQUIRE_GL=1
jobs="$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
