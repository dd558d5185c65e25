/* JSON bytes through jansson and the conversion, with every setting of
 * exclude-polygon and sample-frame. */
#include <cstdint>
#include <cstdlib>

#include "documentcheck.h"
#include "json2xml.h"

static const gboolean kBooleans[] = {FALSE, TRUE};
static GHashTable *class_map;

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  class_map = json2xml_class_map_new ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  json_error_t parse_error;
  json_t *root = json_loadb (reinterpret_cast<const char *> (data), size, 0,
      &parse_error);
  if (!root)
    return 0;

  for (gboolean exclude_polygon : kBooleans) {
    for (gboolean sample_frame : kBooleans) {
      guint64 timestamp = G_MAXUINT64;
      GError *error = nullptr;
      /* As the element does, into a text that may already have room. */
      GString *xml = g_string_sized_new (size);
      if (json2xml_convert_into (xml, root, &timestamp, exclude_polygon,
              sample_frame, class_map, &error)) {
        if (error)
          documentcheck::fail ("a document and an error at once");
        documentcheck::check (xml->str, xml->len);
      } else if (!error || error->domain != JSON2XML_PARSE_ERROR) {
        documentcheck::fail ("no document and no error of the domain");
      }
      g_clear_error (&error);
      g_string_free (xml, TRUE);
    }
  }
  json_decref (root);
  return 0;
}
