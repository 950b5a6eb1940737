#!/usr/bin/env bash
# Runs every fuzz harness of an instrumented build (make fuzz) side by side for
# FUZZ_SECONDS each (default 600) and prints, per harness, the executions, the
# coverage reached and every finding with the input saved for it. A harness stops at
# its first finding; with FUZZ_FORK=1 it goes on (inputs run in child processes, which
# costs the slow harnesses most of their speed). Exits 1 when anything was found.
set -euo pipefail
BUILD="$(cd "${1:-build-fuzz}" && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-600}"
SEEDS="$BUILD/fuzz/seeds"
KEEP_GOING=()
[ "${FUZZ_FORK:-0}" = 1 ] && KEEP_GOING=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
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
  # Inputs as long as the longest seed (a whole model file is longer than libFuzzer's
  # default and would be cut short).
  max_len=$(find "$SEEDS/$name" -type f -printf '%s\n' | sort -n | tail -1)
  [ "${max_len:-0}" -ge 4096 ] || max_len=4096
  # Each run keeps its corpus, so later runs start where earlier ones stopped. A
  # unit past 60 s is a finding: a Whisper model whose end never wins decodes its
  # whole budget (256 steps at each of 6 temperatures), about 25 s under the
  # sanitizers and 3 s in a release build.
  (cd "$dir" && exec "$BUILD/bin/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=60 \
      -rss_limit_mb=2048 -max_len="$max_len" "${KEEP_GOING[@]}" -print_final_stats=1 -artifact_prefix=findings/ \
      corpus "$SEEDS/$name" \
      >log.txt 2>&1) &
done
echo "fuzz: ${#harnesses[@]} harnesses, ${SECONDS_EACH} s each, logs in $RUNS/<harness>/log.txt"
wait || true

found=0
printf '%-16s %12s %8s %8s %8s  %s\n' harness executions cov ft corpus findings
for name in "${harnesses[@]}"; do
  dir="$RUNS/$name"
  log="$dir/log.txt"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  # Inputs slower than 10 s are kept as slow-unit-*, a note; a timeout is a finding.
  list=$(cd "$dir/findings" && ls -1 2>/dev/null | grep -v '^slow-unit-' | tr '\n' ' ' || true)
  slow=$(cd "$dir/findings" && ls -1 2>/dev/null | grep -c '^slow-unit-' || true)
  [ -n "$list" ] && found=1
  [ "${slow:-0}" -gt 0 ] && list="${list}(slow inputs: $slow) "
  printf '%-16s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${list:-none}"
  if [ -n "$list" ]; then
    grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|GGML_ASSERT|SUMMARY' "$log" |
      sort | uniq -c | sed 's/^/    /' || true
  fi
done
[ "$found" -eq 0 ] || { echo "fuzz: findings saved under $RUNS/<harness>/findings" >&2; exit 1; }
