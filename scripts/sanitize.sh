#!/usr/bin/env bash
# Builds the tree and runs every test under AddressSanitizer with
# UndefinedBehaviorSanitizer (in build-asan) and under ThreadSanitizer (in
# build-tsan), each in a build folder of its own. Reports in third-party
# libraries only are suppressed, each with its reason, by the files in
# scripts/sanitizers/. Prints each run's build and test times; fails when a
# build fails or any test fails or reports.
#   bash scripts/sanitize.sh [asan] [tsan]      # both when none is named
# SANITIZE_JOBS sets the parallel jobs of the builds and of ctest (default 4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
supp="$root/scripts/sanitizers"
jobs="${SANITIZE_JOBS:-4}"
runs=("$@")
if [ ${#runs[@]} -eq 0 ]; then
  runs=(asan tsan)
fi

bash "$root/scripts/install-deps.sh"
cmake_args=()
# A CI run builds once from a clean clone: no compiler cache to fill.
if [ -n "${CI:-}" ]; then
  cmake_args+=(-DLUMORA_CCACHE=OFF)
fi

# GL tests fail instead of skipping when no OpenGL ES context can be made.
export LUMORA_REQUIRE_GL=1
# The engine's matrix products are small; OpenBLAS threads would only spin
# (and are no part of what is checked here).
export OPENBLAS_NUM_THREADS=1

status=0
summary=()
for run in "${runs[@]}"; do
  case "$run" in
    asan) option=LUMORA_SANITIZE_ADDRESS_UNDEFINED ;;
    tsan) option=LUMORA_SANITIZE_THREAD ;;
    *) echo "sanitize.sh: unknown run '$run' (asan or tsan)" >&2; exit 2 ;;
  esac
  # The build runs some of the tools it makes (the kit's images, the media
  # fixtures, the sample scene): they report under the same options.
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS JSC_usePollingTraps JSC_useConcurrentGC
  if [ "$run" = asan ]; then
    # A report ends the process with an error, so the test fails.
    export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  else
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1:halt_on_error=0:exitcode=66"
    # JavaScriptCore stops a script past its time limit by a signal to the
    # script's thread; ThreadSanitizer holds a signal back until that thread
    # enters the runtime, which compiled script code never does, so a script
    # that loops would never be stopped. JavaScriptCore's polling checks stop
    # it without a signal.
    export JSC_usePollingTraps=true
    # Its concurrent collector likewise suspends the script's thread by a
    # signal to scan that thread's stack, and waits for an answer the held
    # back signal never gives (the process hangs at a collection); with
    # concurrent collection off it does not.
    export JSC_useConcurrentGC=false
  fi
  build="$root/build-$run"
  echo "== $run: building in $build"
  start=$SECONDS
  cmake -S "$root" -B "$build" -G Ninja "-D$option=ON" "${cmake_args[@]}" > /dev/null
  if ! cmake --build "$build" -j "$jobs"; then
    summary+=("$run: BUILD FAILED after $((SECONDS - start)) s")
    status=1
    continue
  fi
  built=$((SECONDS - start))

  echo "== $run: running every test"
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" && result=passed || result=FAILED
  tested=$((SECONDS - start))
  [ "$result" = passed ] || status=1
  summary+=("$run: tests $result; build ${built} s, tests ${tested} s")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
