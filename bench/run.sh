#!/usr/bin/env bash
# Builds the plug-in and the benchmark program with release optimisation in
# build-bench/ and runs the benchmarks against the plug-in just built.
#   BENCH_RSS_BUFFERS=N  buffers for the resident-memory figures (1000000)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build-bench/build.ninja ]; then
  meson setup build-bench --buildtype=release -Dtests=disabled >/dev/null
fi
meson compile -C build-bench >/dev/null

export GST_PLUGIN_PATH="$PWD/build-bench/src" GST_PLUGIN_PATH_1_0="$PWD/build-bench/src"
export GST_REGISTRY="$PWD/build-bench/registry.bin" GST_REGISTRY_1_0="$PWD/build-bench/registry.bin"
export G_SLICE=always-malloc
build-bench/bench/bench "$@"
# The streaming elements, after the converters.
echo
build-bench/bench/bench_streaming "$@"
# The rule engine.
echo
build-bench/bench/bench_rules "$@"
# The ONVIF JSON mapping and the broker sink (a mosquitto of its own).
if [ -x build-bench/bench/bench_mqtt ]; then
  echo
  build-bench/bench/bench_mqtt
fi
