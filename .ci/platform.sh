#!/usr/bin/env bash
# CI: what an integrator installs and builds against.
#  1. A default install holds the plug-in and nothing else, links none of our
#     platform stand-ins (they are inside it), and loads from its folder with
#     no library path set: both elements convert.
#  2. The stand-in platform libraries, installed on request into a temporary
#     prefix as an SDK (shared libraries, headers, pkg-config files), beside a
#     plug-in that again needs none of them.
#  3. A platform=system build against that prefix (pkg-config and the SDK's
#     include folder) links the platform's shared libraries, builds and passes
#     its suites.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "$*" >&2; exit 1; }
standins='lib(roreva|roreva_proto|veveza|diduzu)\.so'
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# Runs a pipeline with only the plug-in folder $1 added to GStreamer's path,
# no library path, and a registry of its own; prints what fdsink writes.
run_installed() {
  local plugins="$1"; shift
  env -u LD_LIBRARY_PATH -u GST_PLUGIN_PATH_1_0 \
    GST_REGISTRY_1_0="$work/registry-$RANDOM.bin" GST_PLUGIN_PATH="$plugins" \
    gst-launch-1.0 -q "$@" ! fdsink fd=1 | cat
}

# Both elements of the plug-in in folder $1 convert a sample.
check_loads() {
  local plugins="$1" document filename
  filename="$(env -u LD_LIBRARY_PATH -u GST_PLUGIN_PATH_1_0 \
    GST_REGISTRY_1_0="$work/registry-inspect.bin" GST_PLUGIN_PATH="$plugins" \
    gst-inspect-1.0 vavudizo | sed -n 's/^ *Filename *//p')"
  [ "$filename" = "$plugins/libgstvavudizo.so" ] ||
    fail "vavudizo is not loaded from $plugins: '$filename'"
  rm -f "$work/registry-inspect.bin"
  document="$(run_installed "$plugins" \
    multifilesrc location=build/examples/scenes/objects.bin stop-index=0 \
      caps="application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false" \
    ! vavudizo)"
  [[ "$document" == "<tt:VideoAnalytics><tt:Frame "* ]] ||
    fail "vavudizo from $plugins gave no document: $document"
  document="$(run_installed "$plugins" \
    multifilesrc location=examples/json/busy-frame.json stop-index=0 \
      caps=application/json ! json2xml)"
  [[ "$document" == "<tt:VideoAnalytics><tt:Frame "* ]] ||
    fail "json2xml from $plugins gave no document: $document"
  echo "both elements load from $plugins with no library path"
}

destdir="$work/dest"
DESTDIR="$destdir" meson install -C build --quiet
installed="$(cd "$destdir" && find . -type f -o -type l)"
echo "default install: $installed"
if [ "$(printf '%s\n' "$installed" | wc -l)" -ne 1 ] ||
    [[ "$installed" != */gstreamer-1.0/libgstvavudizo.so ]]; then
  fail "the default install must hold the plug-in only"
fi
plugin="$destdir/${installed#./}"
if needed "$plugin" | grep -Eq "$standins"; then
  fail "the installed plug-in links a stand-in: $(needed "$plugin" | tr '\n' ' ')"
fi
check_loads "$(dirname "$plugin")"

prefix="$work/sdk"
rm -rf build-sdk build-system
meson setup build-sdk --prefix="$prefix" -Dinstall_platform=true \
  -Dtests=disabled -Dwerror=true >/dev/null
meson install -C build-sdk --quiet
pkgconfig="$(dirname "$(find "$prefix" -name roreva.pc)")"
plugins="$(dirname "$(find "$prefix" -name libgstvavudizo.so)")"
for library in roreva roreva_proto veveza diduzu; do
  [ -n "$(find "$prefix" -name "lib$library.so.1")" ] ||
    fail "the SDK install lacks lib$library.so.1"
done
check_loads "$plugins"

PKG_CONFIG_PATH="$pkgconfig" meson setup build-system -Dplatform=system \
  -Dplatform_includedir="$prefix/include" -Dwerror=true >/dev/null
meson compile -C build-system >/dev/null
needed build-system/src/libgstvavudizo.so | grep -qx 'libroreva.so.1' ||
  fail "a platform=system plug-in must link the platform's libroreva.so.1"
meson test -C build-system --print-errorlogs
