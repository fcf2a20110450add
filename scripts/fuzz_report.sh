#!/usr/bin/env bash
# Per target: executions, executions per second, CPU minutes (fuzzer and target
# together, all runs), corpus size, crashes and hangs, from AFL's fuzzer_stats.
# Usage: scripts/fuzz_report.sh [findings folder]   (default build-fuzz/findings)
set -euo pipefail
cd "$(dirname "$0")/.."
findings=${1:-build-fuzz/findings}
stat_of() { sed -n "s/^$2 *: *//p" "$1" | head -1; }
printf '%-20s %12s %9s %9s %8s %8s %6s\n' target execs execs/s cpu_min corpus crashes hangs
while read -r target; do
  stats=$findings/$target/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    printf '%-20s %12s\n' "$target" "not run"
    continue
  fi
  cpu=$(cat "$findings/$target/cpu_seconds" 2>/dev/null || echo 0)
  printf '%-20s %12s %9s %9.1f %8s %8s %6s\n' "$target" "$(stat_of "$stats" execs_done)" \
    "$(awk -v e="$(stat_of "$stats" execs_done)" -v t="$(stat_of "$stats" run_time)" \
        'BEGIN { printf "%.0f", (t > 0 ? e / t : 0) }')" \
    "$(awk -v c="$cpu" 'BEGIN { print c / 60 }')" "$(stat_of "$stats" corpus_count)" \
    "$(stat_of "$stats" saved_crashes)" "$(stat_of "$stats" saved_hangs)"
done < <(grep -v '^#' tests/fuzz/targets.txt)
