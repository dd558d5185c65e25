/* The documents the demo prints: each sample through its converter with the
 * settings the demo uses. For suites built with SCENES_DIR (the encoded
 * sample scenes) and EXAMPLES_JSON_DIR. */
#ifndef __DEMORUNS_H__
#define __DEMORUNS_H__

#include <string>
#include <vector>

namespace testutil {

struct DemoRun {
  std::string input, pipeline, caps;
};

inline std::vector<DemoRun>
demo_runs ()
{
  const std::string scene_caps = "application/vnd.zodidi.scene,"
      "bounding-box=true,polygon=true,velocity=false";
  return {
    {SCENES_DIR "/empty.bin", "vavudizo", scene_caps},
    {SCENES_DIR "/objects.bin", "vavudizo", scene_caps},
    {SCENES_DIR "/objects.bin", "vavudizo rotation=90", scene_caps},
    {SCENES_DIR "/polygons.bin", "vavudizo polygon=true", scene_caps},
    {SCENES_DIR "/object-tree.bin", "vavudizo", scene_caps},
    {EXAMPLES_JSON_DIR "/busy-frame.json", "json2xml", "application/json"},
    {EXAMPLES_JSON_DIR "/busy-frame.json",
        "json2xml sample-frame=true exclude-polygon=true", "application/json"},
    {EXAMPLES_JSON_DIR "/several-items.json", "json2xml", "application/json"},
    {EXAMPLES_JSON_DIR "/several-items.json", "json2xml sample-frame=true",
        "application/json"},
  };
}

}  // namespace testutil

#endif
