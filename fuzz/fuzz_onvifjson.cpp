/* Bytes as a metadata stream document through the ONVIF JSON mapping: a
 * refusal has a one-line reason; every frame it gives is JSON that jansson
 * reads (which also checks that it is UTF-8) as {"Frame":[{...}]}. */
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt/onvifjson.h"

static void
fail (const char *what, const std::string & text)
{
  std::fprintf (stderr, "%s: %s\n", what, text.c_str ());
  std::abort ();
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  std::vector<onvifjson::Frame> frames;
  std::string error;
  std::string_view document (reinterpret_cast<const char *> (data), size);
  if (!onvifjson::map_document (document, frames, error)) {
    if (error.empty () || error.find ('\n') != std::string::npos)
      fail ("refused without a one-line reason", error);
    if (!frames.empty ())
      fail ("refused with frames", error);
    return 0;
  }
  for (const onvifjson::Frame & frame : frames) {
    json_error_t parse_error;
    json_t *root = json_loadb (frame.json.data (), frame.json.size (), JSON_DECODE_INT_AS_REAL,
        &parse_error);
    if (!root)
      fail (parse_error.text, frame.json);
    json_t *array = json_object_get (root, "Frame");
    if (json_object_size (root) != 1 || !json_is_array (array) ||
        json_array_size (array) != 1 ||
        !json_is_object (json_array_get (array, 0)))
      fail ("not one frame", frame.json);
    json_decref (root);
  }
  return 0;
}
