#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, saying at each stage what it does and how long
# it took (the first build from a clean clone takes the longest: see the README).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

started=$SECONDS
stage_started=$SECONDS
stage() {
  echo "== $(date +%H:%M:%S) [$((SECONDS - started)) s] $*"
  stage_started=$SECONDS
}
done_stage() { echo "== ... done in $((SECONDS - stage_started)) s"; }

stage "1/4: installing missing packages"
bash "$root/scripts/install-deps.sh"
done_stage
# The libraries keep one dependency order; an include from above fails here,
# before anything is built.
stage "2/4: checking the libraries' include order"
python3 "$root/scripts/check-layers.py" --root "$root"
done_stage
cmake_args=()
# A CI run builds once from a clean clone: no compiler cache to fill, line
# tables are all the debug information a failure's backtrace needs, and the
# benchmarks, which only a person runs, are not built.
if [ -n "${CI:-}" ]; then
  cmake_args+=(-DLUMORA_CCACHE=OFF -DLUMORA_LINE_TABLES_ONLY=ON -DLUMORA_BENCHMARKS=OFF)
fi
stage "3/4: building in $build (each line [done/all] is one compile or link)"
cmake -S "$root" -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build"
done_stage
# GL tests fail instead of skipping when no OpenGL ES context can be made.
export LUMORA_REQUIRE_GL=1
jobs="$(nproc 2>/dev/null || echo 2)"
stage "4/4: running every test, $jobs at a time (each line N/ALL is one test done)"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
done_stage
echo "== All built and every test passed in $((SECONDS - started)) s; the build folder holds $(du -sh "$build" | cut -f1)."
