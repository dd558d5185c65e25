#!/usr/bin/env bash
# Builds the plug-in and the benchmark programs with release optimisation in
# build-bench/ and runs every one of them against the plug-in just built.
# Each program prints, besides its tables, one line per target:
#   TARGET held|missed <case>: <ratio>x (bound <bound>x)
# and the last line here is one verdict over all of them, naming each miss
# and each program that printed no target or failed; the exit status is 1
# when one is.
#   BENCH_RSS_BUFFERS=N  buffers for the resident-memory figures (1000000)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build-bench/build.ninja ]; then
  meson setup build-bench --buildtype=release -Dtests=disabled >/dev/null
fi
meson compile -C build-bench -j6 >/dev/null

export GST_PLUGIN_PATH="$PWD/build-bench/src" GST_PLUGIN_PATH_1_0="$PWD/build-bench/src"
export GST_REGISTRY="$PWD/build-bench/registry.bin" GST_REGISTRY_1_0="$PWD/build-bench/registry.bin"
export G_SLICE=always-malloc

output=$(mktemp)
trap 'rm -f "$output"' EXIT
held=0
misses=()
troubles=()

# Runs one program (its output shown as it comes) and gathers its targets.
run() {
  local name=$1
  shift
  local status=0
  "$@" | tee "$output" || status=$?
  local targets
  targets=$(grep -E '^TARGET (held|missed) ' "$output" || true)
  if [ -z "$targets" ]; then
    troubles+=("$name printed no TARGET line")
  else
    held=$((held + $(grep -c '^TARGET held ' <<<"$targets" || true)))
    while IFS= read -r line; do
      misses+=("${line#TARGET missed }")
    done < <(grep '^TARGET missed ' <<<"$targets" || true)
  fi
  # A program that missed a target exits 1; any other failure is named.
  if [ "$status" -ne 0 ] && ! grep -q '^TARGET missed ' <<<"$targets"; then
    troubles+=("$name failed (exit status $status)")
  fi
}

# The converters; then the streaming elements; the ONVIF JSON mapping and
# the broker sink (a mosquitto of its own); the rule engine.
run bench build-bench/bench/bench "$@"
for program in bench_streaming bench_mqtt bench_rules; do
  if [ -x "build-bench/bench/$program" ]; then
    echo
    if [ "$program" = bench_streaming ]; then
      run "$program" "build-bench/bench/$program" "$@"
    else
      run "$program" "build-bench/bench/$program"
    fi
  fi
done

echo
if ((${#misses[@]} == 0 && ${#troubles[@]} == 0)); then
  echo "VERDICT: every target held ($held of $held)"
  exit 0
fi
problems=("${misses[@]/#/missed }" "${troubles[@]}")
verdict=$(printf '; %s' "${problems[@]}")
echo "VERDICT: ${#misses[@]} of $((held + ${#misses[@]})) targets missed${verdict}"
exit 1
