#!/usr/bin/env bash
# Builds the fuzzing harnesses with afl-g++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz and fuzzes each target for
# FUZZ_SECONDS, at the lowest CPU priority. Runs resume where the last run of a
# target stopped. Usage: scripts/fuzz.sh [target...]   (default: every target)
#   FUZZ_SECONDS  time per target (default 600)
#   FUZZ_JOBS     targets fuzzed at once (default 1)
#   FUZZ_BUILD    build folder (default build-fuzz); findings go to $FUZZ_BUILD/findings/<target>
#   FUZZ_NO_BUILD set: use the harnesses as they are built
#   FUZZ_EXTRA_SEEDS  folder of public Cloud Director documents read as extra seeds of
#                 records_xml (default $QUILLMARK_SHARED_DIR/vcd-samples, else ../shared/vcd-samples, when present); never copied into the tree
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD:-build-fuzz}
findings=$build/findings
extra=${FUZZ_EXTRA_SEEDS:-${QUILLMARK_SHARED_DIR:-$root/../shared}/vcd-samples}

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++ >/dev/null; then
  echo "fuzz: installing afl++" >&2
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q afl++ >/dev/null
fi

# The GCC plugin and clang cannot build this code; the classic mode can. -O1
# without debug information halves the compile time; asserts stay on.
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1 AFL_DONT_OPTIMIZE=1
if [ ! -f "$build/build.ninja" ]; then
  CC=afl-gcc CXX=afl-g++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 -DQUILLMARK_FUZZ=ON -DQUILLMARK_SANITIZE=ON >/dev/null
fi
mapfile -t all < <(grep -v '^#' tests/fuzz/targets.txt)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
if [ -z "${FUZZ_NO_BUILD:-}" ] && ! nice -n 10 ninja -C "$build" $(printf 'fuzz_%s ' "${targets[@]}") >"$build/ninja.log" 2>&1; then
  tail -40 "$build/ninja.log" >&2
  exit 1
fi

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_AUTORESUME=1 AFL_NO_AFFINITY=1 AFL_SKIP_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0

dict_of() {
  case "$1" in
    records_xml|task_error|cloud_api_pages) echo "$root/tests/fuzz/dict/xml.dict" ;;
    header_lines|health_server|link_header|url|retry_after) echo "$root/tests/fuzz/dict/http.dict" ;;
    *) echo "$root/tests/fuzz/dict/json.dict" ;;
  esac
}

# The seeds of a target, with the public documents added for the XML records
# (each prefixed with the selector byte of its root element's kind).
seeds_of() {
  local target=$1 dir=$findings/$1.seeds
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$root/tests/fuzz/seeds/$target"/* "$dir"/
  if [ "$target" = records_xml ] && [ -d "$extra" ]; then
    local kinds=(SupportedVersions Session VCloud AdminOrg AdminVdc VApp Vm User Role VimServerReferences VimServer
                 Entity Task SystemSettings ExtensionServices ExtensionQueryResultRecords)
    local n=0 f rootname i
    while IFS= read -r -d '' f; do
      [ "$(stat -c %s "$f")" -le 65536 ] || continue
      rootname=$(grep -o -m1 '<[A-Za-z0-9_]*:\?[A-Za-z]\+[ >]' "$f" | grep -v '<?' | head -1 | sed 's/^<\([A-Za-z0-9_]*:\)\?//; s/[ >]$//')
      for i in "${!kinds[@]}"; do
        if [ "${kinds[$i]}" = "$rootname" ]; then
          { printf "\\x$(printf %02x "$i")"; cat "$f"; } > "$dir/sample-$n"
          n=$((n + 1))
        fi
      done
    done < <(find "$extra" -type f \( -name '*.xml' -o -name '*.golden' \) -print0)
  fi
  echo "$dir"
}

run_one() {
  local target=$1 out=$findings/$1 seeds cpu
  mkdir -p "$out"
  seeds=$(seeds_of "$target")
  echo "fuzz: $target for ${seconds}s" >&2
  # Child CPU time of the fuzzer and its targets, added to the earlier runs'.
  cpu=$( (nice -n 19 afl-fuzz -i "$seeds" -o "$out" -V "$seconds" -t 3000 -m none -x "$(dict_of "$target")" \
          -- "$build/tests/fuzz/fuzz_$target" >"$out/afl.log" 2>&1 || true; times) | tail -1 |
        awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  awk -v add="$cpu" '{ total = $1 } END { printf "%.1f\n", total + add }' "$out/cpu_seconds" 2>/dev/null > "$out/cpu_seconds.new" ||
    echo "$cpu" > "$out/cpu_seconds.new"
  mv "$out/cpu_seconds.new" "$out/cpu_seconds"
}

running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait
bash "$root/scripts/fuzz_report.sh" "$findings"
