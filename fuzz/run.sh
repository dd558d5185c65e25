#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ (clang, address and undefined-
# behaviour sanitizers, libFuzzer) and runs each for SECONDS seconds, all at
# once. Fails when a target finds a crash, a leak, a timeout, undefined
# behaviour or a malformed document; the input that did it is kept in
# build-fuzz/artifacts/. New corpus entries go to build-fuzz/corpus/, never
# into the seeds of fuzz/corpus/.
#   fuzz/run.sh [SECONDS]      default 60
#   FORK=N fuzz/run.sh ...     N processes per target (libFuzzer's fork mode)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 meson setup "$build" -Dfuzzing=enabled -Dtests=disabled \
    -Db_sanitize=address,undefined -Db_lundef=false \
    -Dcpp_args=-fsanitize=fuzzer-no-link >/dev/null || exit 1
fi
meson compile -C "$build" >/dev/null || { meson compile -C "$build"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export G_DEBUG=fatal-criticals

# Whether a target passes must not depend on the machine's speed, so its
# memory must not grow with the number of inputs: the targets that reuse one
# GstHarness drain it after every input (fuzz/fuzzharness.h), and each
# target's live heap stays at 25 to 32 MB, most of it libFuzzer's own.
# The rest of its RSS is ASan's: the quarantine of freed memory (256 MB),
# the allocator's size classes, which keep what they once held, and every
# distinct stack of an allocation or a free, kept for its reports
# (fuzz_scene adds about 15 MB a million inputs: libprotobuf has no frame
# pointers, so the fast unwinder reads a new false stack in it every few
# inputs). In ten minutes, one and a half to eight times the inputs of the
# first minute, each target below stayed under 0.8 GB when this was
# measured: the 2 GB limit is for memory kept per input, a fault to mend,
# and for one allocation over it (-malloc_limit_mb defaults to the limit).
#
# target, seed folder, dictionary, longest input (the depayloader's inputs
# span many packets)
targets=(
  "fuzz_json2xml json json2xml.dict 8192"
  "fuzz_scene scene scene.dict 8192"
  "fuzz_rootcheck rootcheck rootcheck.dict 8192"
  "fuzz_rtpdepay rtpdepay rootcheck.dict 65536"
  "fuzz_streamwrap streamwrap streamwrap.dict 8192"
  "fuzz_onvifdraw onvifdraw streamwrap.dict 8192"
  "fuzz_onvifjson onvifjson onvifjson.dict 8192"
  "fuzz_rules rules rules.dict 16384"
)
mkdir -p "$build/artifacts"
pids=()
for entry in "${targets[@]}"; do
  read -r target seeds dict max_len <<<"$entry"
  mkdir -p "$build/corpus/$target"
  fork=()
  [ -n "${FORK:-}" ] && fork=(-fork="$FORK")
  "$build/fuzz/$target" "$build/corpus/$target" "fuzz/corpus/$seeds" \
    -dict="fuzz/$dict" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 "${fork[@]}" \
    -artifact_prefix="$build/artifacts/$target-" \
    >"$build/$target.log" 2>&1 &
  pids+=("$!:$target")
done

# final_stat NAME: a figure of libFuzzer's final stats in $target's log
final_stat() {
  local value
  value=$(grep -o "stat::$1: *[0-9]*" "$build/$target.log" | grep -o '[0-9]*$' | tail -1)
  echo "${value:-?}"
}

status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} target=${entry#*:}
  if wait "$pid"; then
    echo "$target: $(final_stat number_of_executed_units) inputs in" \
      "${seconds}s, peak RSS $(final_stat peak_rss_mb) MB, no fault"
  else
    echo "$target: FAILED (log: $build/$target.log)"
    tail -40 "$build/$target.log"
    status=1
  fi
done
exit $status
