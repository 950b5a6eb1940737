#!/usr/bin/env bash
# Runs every fuzz harness of an instrumented build (make fuzz) side by side for
# FUZZ_SECONDS each (default 600) and prints, per harness, the executions, the
# coverage reached and every finding with the input saved for it. Exits 1 when
# anything was found.
set -euo pipefail
BUILD="$(cd "${1:-build-fuzz}" && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-600}"
SEEDS="$BUILD/fuzz/seeds"
RUNS="$BUILD/fuzz-runs"
[ -f "$SEEDS/.written" ] || { echo "fuzz: no seeds in $SEEDS; build the fuzz target first" >&2; exit 1; }

harnesses=()
for bin in "$BUILD"/bin/fuzz_*; do
  name="${bin##*/fuzz_}"
  [ "$name" = seeds ] && continue
  harnesses+=("$name")
done

# Leaks and every sanitizer report end a run; reports name their source lines.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_NUM_THREADS=1
for name in "${harnesses[@]}"; do
  dir="$RUNS/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  # Each run keeps its corpus, so later runs start where earlier ones stopped.
  (cd "$dir" && exec "$BUILD/bin/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=findings/ corpus "$SEEDS/$name" \
      >log.txt 2>&1) &
done
echo "fuzz: ${#harnesses[@]} harnesses, ${SECONDS_EACH} s each, logs in $RUNS/<harness>/log.txt"
wait || true

found=0
printf '%-16s %12s %8s %8s %8s  %s\n' harness executions cov ft corpus findings
for name in "${harnesses[@]}"; do
  dir="$RUNS/$name"
  log="$dir/log.txt"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  list=$(cd "$dir/findings" && ls -1 2>/dev/null | tr '\n' ' ' || true)
  [ -n "$list" ] && found=1
  printf '%-16s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${list:-none}"
  if [ -n "$list" ]; then
    grep -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' "$log" | sed 's/^/    /' || true
  fi
done
[ "$found" -eq 0 ] || { echo "fuzz: findings saved under $RUNS/<harness>/findings" >&2; exit 1; }
