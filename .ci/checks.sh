#!/usr/bin/env bash
# CI's robustness checks, after the test suite has built build/: the suite
# under ASan+UBSan, the thread stress suite under TSan, each fuzz target for
# a minute, and memcheck over 10,000 buffers per element. Runs every check,
# prints one line for each, and fails when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

checks=(
  "asan:bash scripts/test-sanitized.sh address"
  "tsan:bash scripts/test-sanitized.sh thread"
  "fuzz:bash fuzz/run.sh 60"
  "valgrind:bash scripts/valgrind.sh 10000"
)
failed=0
for check in "${checks[@]}"; do
  name=${check%%:*} command=${check#*:}
  start=$SECONDS
  if $command >"build/check-$name.log" 2>&1; then
    echo "check $name: ok ($((SECONDS - start)) s)"
  else
    echo "check $name: FAILED ($((SECONDS - start)) s); the end of its log:"
    tail -60 "build/check-$name.log"
    failed=1
  fi
done
exit $failed
