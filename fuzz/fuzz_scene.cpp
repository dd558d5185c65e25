/* Scene bytes through the scene library and the scene document writer, with
 * the polygon setting on and off and every rotation. */
#include <cstdint>
#include <cstring>

#include "documentcheck.h"
#include "gstvavudizo.h"
#include "roreva.h"

static const gboolean kBooleans[] = {FALSE, TRUE};
static const guint kRotations[] = {0, 90, 180, 270};
static GstVavudizo *encoder;

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  /* The writer reads its settings from the element and posts its failures
   * to the element's bus; without a pipeline the messages are dropped. */
  encoder = GST_VAVUDIZO (g_object_ref_sink (g_object_new
          (gst_vavudizo_get_type (), nullptr)));
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  roreva_scene *scene = roreva_deserialize_protobuf (data, size);
  if (!scene)
    return 0;

  for (gboolean polygon : kBooleans) {
    for (guint rotation : kRotations) {
      g_object_set (encoder, "polygon", polygon, "rotation", rotation,
          nullptr);
      gchar *text = gst_vavudizo_build_xml (encoder, scene);
      if (text) {
        documentcheck::check (text, strlen (text));
        g_free (text);
      }
    }
  }
  roreva_unref (scene);
  return 0;
}
