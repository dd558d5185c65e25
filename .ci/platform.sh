#!/usr/bin/env bash
# CI: what an integrator installs and builds against.
#  1. A default install holds the plug-in and nothing else.
#  2. The stand-in platform libraries, installed on request into a temporary
#     prefix, serve the installed plug-in without LD_LIBRARY_PATH.
#  3. A platform=system build against that prefix (pkg-config and the SDK's
#     include folder) builds, links and passes its suites.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

destdir="$work/dest"
DESTDIR="$destdir" meson install -C build --quiet
installed="$(cd "$destdir" && find . -type f -o -type l)"
echo "default install: $installed"
if [ "$(printf '%s\n' "$installed" | wc -l)" -ne 1 ] ||
    [[ "$installed" != */gstreamer-1.0/libgstvavudizo.so ]]; then
  echo "the default install must hold the plug-in only" >&2
  exit 1
fi

prefix="$work/sdk"
rm -rf build-sdk build-system
meson setup build-sdk --prefix="$prefix" -Dinstall_platform=true \
  -Dtests=disabled -Dwerror=true >/dev/null
meson install -C build-sdk --quiet
pkgconfig="$(dirname "$(find "$prefix" -name roreva.pc)")"
plugins="$(dirname "$(find "$prefix" -name libgstvavudizo.so)")"

document="$(env -u LD_LIBRARY_PATH GST_REGISTRY_1_0="$work/registry.bin" \
  GST_PLUGIN_PATH="$plugins" gst-launch-1.0 -q \
  multifilesrc location=build/examples/scenes/objects.bin stop-index=0 \
    caps="application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false" \
  ! vavudizo ! fdsink fd=1 | cat)"
case "$document" in
  "<tt:VideoAnalytics><tt:Frame "*) echo "installed plug-in converts a scene" ;;
  *) echo "the installed plug-in gave no document: $document" >&2; exit 1 ;;
esac

PKG_CONFIG_PATH="$pkgconfig" meson setup build-system -Dplatform=system \
  -Dplatform_includedir="$prefix/include" -Dwerror=true >/dev/null
meson compile -C build-system >/dev/null
meson test -C build-system --print-errorlogs
