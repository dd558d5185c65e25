/* Scene bytes through the scene library and the scene document writer, with
 * the polygon setting on and off and every rotation. */
#include <cstdint>
#include <cstring>

#include "documentcheck.h"
#include "roreva.h"
#include "scenexml.h"

static const gboolean kBooleans[] = {FALSE, TRUE};
static const guint kRotations[] = {0, 90, 180, 270};

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  roreva_scene *scene = roreva_deserialize_protobuf (data, size);
  if (!scene)
    return 0;

  /* A fixed clock: a scene's UtcTime then depends on its bytes alone. */
  SceneXmlSettings settings {};
  settings.clock_reading = 1000 * GST_SECOND;
  settings.wall_clock_us = G_GINT64_CONSTANT (1700000000000000);
  for (gboolean polygon : kBooleans) {
    for (guint rotation : kRotations) {
      settings.polygon = polygon;
      settings.rotation = rotation;
      SceneXmlFailure failure {};
      gchar *text = scenexml_build (scene, &settings, &failure);
      if (text) {
        documentcheck::check (text, strlen (text));
        g_free (text);
      } else if (!failure.debug) {
        documentcheck::fail ("no document and no failure text");
      }
    }
  }
  roreva_unref (scene);
  return 0;
}
