#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian packages
# only), then configures and builds the project in build/. When nothing is
# missing, build/ is configured with the same options and up to date, it
# prints nothing and changes nothing.
#   WERROR=1  treat compiler warnings as errors
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-common.sh

packages=(
  g++ make meson ninja-build pkg-config
  libgstreamer1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-good
  libgstreamer-plugins-base1.0-dev
  libjansson-dev libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev libxml2-utils
  libcairo2-dev
  locales
  clang-14 libclang-rt-14-dev valgrind   # fuzzing, sanitizers, memcheck
  libgstrtspserver-1.0-dev gstreamer1.0-plugins-base
  libsimdjson-dev                       # json2xml's fast parser
  libmosquitto-dev libssl-dev           # the broker sink's MQTT client
  libpaho-mqtt-dev                      # a second MQTT reader for the tests
  ffmpeg mosquitto mosquitto-clients    # clients and a broker for the tests
  python3-markdown-it                   # the readme suite's Markdown parser
)

mapfile -t missing < <(missing_packages "${packages[@]}")

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; install them as root with:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# The number-format tests run under a locale with a decimal comma; they skip
# with a message where none can be generated.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && [ "$(id -u)" -eq 0 ]; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "could not generate de_DE.UTF-8" >&2
fi

werror=false
[ "${WERROR:-0}" = 1 ] && werror=true
if [ ! -f build/build.ninja ]; then
  meson setup build -Dwerror="$werror"
elif [ "$(configured build werror)" != "$werror" ]; then
  meson configure build -Dwerror="$werror"
fi
build_if_needed build
