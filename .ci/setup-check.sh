#!/usr/bin/env bash
# CI: the set-up is quick and exact when nothing is missing.
#  1. With build/ configured as asked and up to date (after make test), the
#     set-up prints nothing.
#  2. The package check counts the native architecture's package (or an
#     architecture-independent one), not a foreign package of the same name:
#     against a dpkg that has only libjansson-dev:arm64, libjansson-dev is
#     missing and libjansson-dev:arm64 is not.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "$*" >&2; exit 1; }

output="$(WERROR=1 bash scripts/setup.sh 2>&1)"
[ -z "$output" ] || fail "the set-up of an up-to-date build printed: $output"
echo "set-up of an up-to-date build: silent"

fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
cat >"$fake/dpkg" <<'SH'
#!/bin/sh
[ "$1" = --print-architecture ] && echo amd64
SH
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
printf '%s\n' 'libjansson-dev:arm64 installed' 'meson:all installed' \
  'g++:amd64 installed' 'libxml2-dev:amd64 not-installed'
SH
chmod +x "$fake/dpkg" "$fake/dpkg-query"
missing="$(PATH="$fake:$PATH" bash -c 'source scripts/setup-common.sh
  missing_packages libjansson-dev libjansson-dev:arm64 meson g++ libxml2-dev' |
  tr '\n' ' ')"
[ "$missing" = "libjansson-dev libxml2-dev " ] ||
  fail "the package check found missing: '$missing'"
echo "package check: the native architecture's packages"
