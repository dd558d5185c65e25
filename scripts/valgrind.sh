#!/usr/bin/env bash
# Memcheck over the soak suite: BUFFERS buffers per element (default
# 100000), good and bad in turn. Fails on any invalid access and on any byte
# definitely or indirectly lost; GLib's own suppressions cover its
# one-time allocations.
#   scripts/valgrind.sh [BUFFERS]
set -uo pipefail
cd "$(dirname "$0")/.."
buffers=${1:-100000}

meson compile -C build >/dev/null || { meson compile -C build; exit 1; }
# Plain malloc for GLib's slices, so that memcheck sees every block.
export G_SLICE=always-malloc G_DEBUG=gc-friendly SOAK_BUFFERS=$buffers
meson test -C build soak --print-errorlogs --timeout-multiplier 0 \
  --wrapper "valgrind --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=1 --num-callers=30 \
    --suppressions=/usr/share/glib-2.0/valgrind/glib.supp" >/dev/null
status=$?
log=build/meson-logs/testlog-valgrind.txt
grep -E '^\[ +(OK|FAILED) +\]|definitely lost|indirectly lost|ERROR SUMMARY' "$log"
[ $status -eq 0 ] || echo "memcheck failed: see $log" >&2
exit $status
