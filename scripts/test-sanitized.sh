#!/usr/bin/env bash
# The test suite under a sanitizer, in a build folder of its own:
#   scripts/test-sanitized.sh address   build-asan/: every suite under ASan+UBSan
#   scripts/test-sanitized.sh thread    build-tsan/: the thread stress suite under TSan
# GStreamer's plug-in scanner is not instrumented, so the registry is built
# in-process (GST_REGISTRY_FORK=no), afresh, from our plug-in and the system
# plug-ins that the suites use: loading every plug-in of the system into an
# instrumented process would test other people's code. A suite that skips a
# case for want of a plug-in fails here instead (TESTS_REQUIRE_PLUGINS).
# TIMEOUT_MULTIPLIER (meson's; 0 for none) is for long runs, such as
# STRESS_BUFFERS=75000 for 300,000 buffers per element.
set -uo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  address)
    build=build-asan sanitize=address,undefined suites=() targets=()
    # appsrc and appsink, fakesink and queue; the RTSP server's mounts and
    # the clients of its suites (rtspsrc, rtpbin, udpsrc, the JPEG video
    # track); the overlay's test source.
    system_plugins=(coreelements app rtsp rtpmanager udp rtp videotestsrc
      cairo videoconvertscale jpeg)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ;;
  thread)
    build=build-tsan sanitize=thread suites=(stress_threads)
    targets=(src/gstvavudizo:shared_module test_stress_threads test_plugin)
    system_plugins=(coreelements app)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
    # GLib's slice allocator reuses memory behind the sanitizer's back.
    export G_SLICE=always-malloc ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac

# Not -Werror: gcc's flow warnings (maybe-uninitialized) misfire inside the
# standard library under the sanitizers; the plain build keeps warnings fatal.
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Db_sanitize="$sanitize" -Db_lundef=false \
    >/dev/null || exit 1
fi
meson compile -C "$build" "${targets[@]}" >/dev/null ||
  { meson compile -C "$build" "${targets[@]}"; exit 1; }

# The runtime must come with the test programs, or the plug-in could not be
# loaded into them.
runtime=${sanitize%%,*}
[ "$runtime" = address ] && runtime=asan || runtime=tsan
libraries=$(ldd "$build/tests/test_plugin")
if ! grep -q "lib$runtime" <<<"$libraries"; then
  echo "$build/tests/test_plugin does not load lib$runtime" >&2
  exit 1
fi

plugins="$build/system-plugins"
mkdir -p "$plugins"
system=$(pkg-config --variable=pluginsdir gstreamer-1.0)
rm -f "$plugins"/*.so
for name in "${system_plugins[@]}"; do
  [ -f "$system/libgst$name.so" ] ||
    { echo "no GStreamer plug-in $name in $system" >&2; exit 1; }
  ln -sf "$system/libgst$name.so" "$plugins/"
done
rm -f "$build/tests/registry.bin"

run_suites () {
  TESTS_REQUIRE_PLUGINS=1 GST_REGISTRY_FORK=no \
  GST_PLUGIN_SYSTEM_PATH_1_0="$PWD/$plugins" \
    meson test -C "$build" --no-rebuild --print-errorlogs \
      --timeout-multiplier "${TIMEOUT_MULTIPLIER:-1}" "$@"
}

if [ "$runtime" = tsan ]; then
  run_suites "${suites[@]}"
  exit
fi
# The RTSP suites load enough plug-ins for GLib's quark table to grow past
# its first block, which GLib then drops by design (tests/lsan.supp); only
# the slower unwinder sees through GLib's frames to the suppressed load, so
# those suites run apart with it. The broker sink's suites can grow it too,
# depending on which of their cases run.
others=() apart=()
for name in $(meson test -C "$build" --no-rebuild --list 2>/dev/null); do
  case "$name" in
    rtsp_*|videotrack|onvifmqttsink*) apart+=("$name") ;;
    *) others+=("$name") ;;
  esac
done
status=0
run_suites "${others[@]}" || status=1
if ((${#apart[@]})); then
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
    run_suites --logbase testlog-rtsp "${apart[@]}" || status=1
fi
exit $status
