#!/usr/bin/env bash
# CI: cross-builds the plug-in and its tests for 64-bit and 32-bit ARM with
# warnings as errors, runs every suite under qemu-user, and checks that every
# sample in every setting gives the same outcome, byte for byte, on each ARM
# target as on this machine (UtcTime aside: it follows the wall clock).
set -uo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

WERROR=1 bash scripts/setup-cross.sh arm64 armhf || exit 1
echo "cross set-up and builds: $((SECONDS - start)) s"

status=0
# The native outcomes of the samples, from the native build of this run; a
# log of its own keeps the native suite's log, which .ci/run counts.
meson test -C build samples --logbase samples-native --print-errorlogs \
  >/dev/null || status=1
for arch in arm64 armhf; do
  # Emulation is several times slower than this machine: the suites' own
  # time limits stretch accordingly.
  meson test -C "build-$arch" --print-errorlogs --timeout-multiplier 4 || status=1
  if diff -r build/tests/sample-documents "build-$arch/tests/sample-documents"; then
    echo "$arch: $(ls build/tests/sample-documents | wc -l) sample outcomes identical to $(uname -m)"
  else
    echo "$arch: sample outcomes differ from $(uname -m)" >&2
    status=1
  fi
done
echo "cross CI: $((SECONDS - start)) s in all"
exit $status
