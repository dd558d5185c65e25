/* The scene library's decoding as the plug-in links it. The plug-in holds
 * its own copy of the library (by default the stand-in, on protobuf's lite
 * runtime, its symbols hidden inside the module), which may decode faster
 * or slower than the shared library the benchmark builds its scenes with;
 * the floor of the scene rows must be the decoding the element does. This
 * small library links the library the same way and exports one call. */
#include "roreva.h"
#include "scenefloor.h"

bool
bench_plugin_decode (const void *data, size_t size)
{
  roreva_scene *scene = roreva_deserialize_protobuf (data, size);
  if (scene == nullptr)
    return false;
  roreva_unref (scene);
  return true;
}
