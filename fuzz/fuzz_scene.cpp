/* Scene bytes through the scene library and the scene document writer, with
 * the polygon setting on and off and every rotation. */
#include <cstdint>
#include <cstdlib>

#include "documentcheck.h"
#include "roreva.h"
#include "scene/scenexml.h"

static const gboolean kBooleans[] = {FALSE, TRUE};
static const guint kRotations[] = {0, 90, 180, 270};

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  return 0;
}

/* As the element does: measure, then write into memory of exactly the
 * measured size, so that a write past the bound is caught by the sanitizer. */
static void
write_document (const roreva_scene * scene, const SceneXmlSettings & settings)
{
  SceneXmlPlan plan;
  SceneXmlFailure failure {};
  if (!scenexml_measure (scene, &settings, &plan, &failure)) {
    if (!failure.debug)
      documentcheck::fail ("measuring failed without a failure text");
    return;
  }
  char *memory = static_cast<char *> (malloc (plan.bound ? plan.bound : 1));
  gsize length = scenexml_write (scene, &settings, NULL, &plan, memory,
      plan.bound, &failure);
  if (length == 0 && !failure.debug)
    documentcheck::fail ("writing failed without a failure text");
  if (length > plan.bound)
    documentcheck::fail ("a document longer than its measured bound");
  if (length > 0)
    documentcheck::check (memory, length);
  free (memory);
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
      write_document (scene, settings);
    }
  }
  roreva_unref (scene);
  return 0;
}
