#!/usr/bin/env bash
# Runs the fuzz targets (tools/fuzz) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a clang build folder of their own, for a
# given number of seconds each; the targets run side by side. Each run starts
# from the seed corpus in the tree and keeps what it finds in the build
# folder (never in the tree); findings (crash-*, oom-*, leak-*, timeout-*) are
# written to the build folder's fuzz-findings/TARGET.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Needs clang and its libFuzzer runtime: bash scripts/install-deps.sh --fuzz
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(modelcontainer modelrecord featurerecords modelconversion modeldetection imageload histmodel
    histmodeldetection scenefile tararchive contentrecords mediasource imagedata)
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DLUMORA_SANITIZE_ADDRESS_UNDEFINED=ON \
  -DLUMORA_FUZZ_INSTRUMENT=ON > /dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz-}"

# The engine's matrix products are small; OpenBLAS threads would only spin.
export OPENBLAS_NUM_THREADS=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  "$build/tools/fuzz-$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/tools/fuzz/corpus/$target" \
    > "$build/fuzz-$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then result="no finding"; else result="FINDING (see $build/fuzz-findings/${targets[$i]})"; status=1; fi
  # The last coverage line and the final statistics of the run.
  summary=$(grep -E "^#[0-9]+.*(DONE|cov:)" "$build/fuzz-${targets[$i]}.log" | tail -1 || true)
  echo "${targets[$i]}: $result; $summary"
done
exit $status
