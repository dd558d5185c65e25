#!/usr/bin/env bash
# Shows the plug-in as GStreamer sees it, straight from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

export GST_REGISTRY="$PWD/build/demo-registry.bin"
plugins="$PWD/build/src"

gst-inspect-1.0 --gst-plugin-path="$plugins" vavudizo
gst-inspect-1.0 --gst-plugin-path="$plugins" json2xml
