#!/usr/bin/env bash
# Shows the plug-in as GStreamer sees it, straight from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

export GST_REGISTRY="$PWD/build/demo-registry.bin"
plugins="$PWD/build/src"

gst-inspect-1.0 --gst-plugin-path="$plugins" vavudizo
gst-inspect-1.0 --gst-plugin-path="$plugins" json2xml

# The scene encoder on the sample scenes (examples/scenes/*.txtpb, encoded at
# build time): one document per scene. The sink caps carry three boolean
# fields, so upstream caps must name them.
scene_caps="application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false"
encode_scene() {
  local scene="$1"; shift
  echo
  echo "== vavudizo${*:+ $*} on examples/scenes/$scene.txtpb"
  # fdsink writes to a pipe: on a file it would write from the file's start.
  gst-launch-1.0 -q --gst-plugin-path="$plugins" \
    multifilesrc location="build/examples/scenes/$scene.bin" stop-index=0 \
      caps="$scene_caps" \
    ! vavudizo "$@" ! fdsink fd=1 | cat
  echo
}
encode_scene empty
encode_scene objects
encode_scene objects rotation=90
encode_scene polygons polygon=true
encode_scene object-tree

# The JSON converter on the sample documents (examples/json/*.json).
# multifilesrc reads a whole file into one buffer: json2xml wants one
# complete JSON document per buffer.
convert_json() {
  local name="$1"; shift
  echo
  echo "== json2xml${*:+ $*} on examples/json/$name.json"
  gst-launch-1.0 -q --gst-plugin-path="$plugins" \
    multifilesrc location="examples/json/$name.json" stop-index=0 \
      num-buffers=1 caps=application/json \
    ! json2xml "$@" ! fdsink fd=1 | cat
  echo
}
convert_json busy-frame
convert_json busy-frame sample-frame=true exclude-polygon=true
convert_json several-items
