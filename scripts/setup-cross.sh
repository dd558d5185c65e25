#!/usr/bin/env bash
# Installs what a cross build for ARM needs (Debian packages only), then
# configures and builds build-<arch>/ with the cross file of that target.
#   bash scripts/setup-cross.sh [arm64] [armhf]     (both when none is named)
#   WERROR=1       treat compiler warnings as errors
#   TESTS=disabled build the plug-in only: no test dependency is installed
# The target's libraries come from Debian's multiarch packages; build tools
# (meson, protoc) stay native, and qemu-user runs the target's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-common.sh

arches=("$@")
((${#arches[@]})) || arches=(arm64 armhf)
tests="${TESTS:-enabled}"

# simdjson's header is the same for every architecture: the native copy
# serves the target's build.
native=(g++ make meson ninja-build pkg-config protobuf-compiler qemu-user-static
  libsimdjson-dev)
target=()
for arch in "${arches[@]}"; do
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "unknown target '$arch': arm64 or armhf" >&2; exit 2 ;;
  esac
  native+=("g++-$triplet")
  # The plug-in and the drawing module (cairo). The RTSP server is not
  # cross-built: Debian 12's gst-rtsp-server libraries cannot be installed
  # for two architectures at once.
  target+=("libgstreamer1.0-dev:$arch" "libgstreamer-plugins-base1.0-0:$arch"
    "liborc-0.4-dev:$arch" "libjansson-dev:$arch" "libprotobuf-dev:$arch"
    "libcairo2-dev:$arch" "libsimdjson14:$arch" "libxml2-dev:$arch")
  if [ "$tests" != disabled ]; then
    # The suites use GStreamer's core, base and good elements.
    target+=("libgtest-dev:$arch" "libgmock-dev:$arch" "libxml2-dev:$arch"
      "gstreamer1.0-plugins-base:$arch" "gstreamer1.0-plugins-good:$arch")
  fi
done

missing_arch=()
for arch in "${arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || missing_arch+=("$arch")
done
mapfile -t missing < <(missing_packages "${native[@]}" "${target[@]}")

if ((${#missing_arch[@]} + ${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing architectures or packages; as root run:" >&2
    for arch in "${missing_arch[@]}"; do echo "  dpkg --add-architecture $arch" >&2; done
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  for arch in "${missing_arch[@]}"; do dpkg --add-architecture "$arch"; done
  echo "Installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# Debian 12 cannot install libgstreamer-plugins-base1.0-dev or
# libsimdjson-dev for two architectures at once (they are not Multi-Arch:
# same): the target's pkg-config files and link names are unpacked into
# build-<arch>-dev/ instead, over the target's run-time libraries installed
# above.
unpacked=(libgstreamer-plugins-base1.0-dev libsimdjson-dev)
unpack_dev() {
  local arch="$1" triplet="$2" dir="$3"
  local libdir="$dir/usr/lib/$triplet"
  [ "$(cat "$dir/unpacked" 2>/dev/null)" = "${unpacked[*]}" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  (cd "$dir/debs" && apt-get download -qq "${unpacked[@]/%/:$arch}")
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  for link in "$libdir"/*.so; do
    [ -L "$link" ] && ln -sfn "/usr/lib/$triplet/$(readlink "$link")" "$link"
  done
  sed -i "s|^libdir=.*|libdir=$libdir|" "$libdir"/pkgconfig/*.pc
  echo "${unpacked[*]}" >"$dir/unpacked"
}

werror=false
[ "${WERROR:-0}" = 1 ] && werror=true
for arch in "${arches[@]}"; do
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
  esac
  dir="build-$arch"
  unpack_dev "$arch" "$triplet" "$PWD/$dir-dev"
  pc_path="$PWD/$dir-dev/usr/lib/$triplet/pkgconfig"
  if [ ! -f "$dir/build.ninja" ]; then
    meson setup "$dir" --cross-file "cross/$triplet.ini" -Dwerror="$werror" \
      -Dtests="$tests" -Dpkg_config_path="$pc_path" -Drtsp_server=disabled
  elif [ "$(configured "$dir" werror)" != "$werror" ] ||
      [ "$(configured "$dir" tests)" != "$tests" ] ||
      ! grep -qF "\"$pc_path\"" "$dir/meson-info/intro-buildoptions.json"; then
    meson configure "$dir" -Dwerror="$werror" -Dtests="$tests" \
      -Dpkg_config_path="$pc_path"
  fi
  build_if_needed "$dir"
done
