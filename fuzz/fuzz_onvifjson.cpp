/* Bytes as a metadata stream document through the ONVIF JSON mapping: a
 * refusal has a one-line reason; every frame it gives is JSON that jansson
 * reads (which also checks that it is UTF-8) as {"Frame":[{...}]}, and every
 * event a JSON object (empty only for a retained deleted property) on a
 * topic without wildcards. */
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

static json_t *
parsed (const std::string & json)
{
  json_error_t error;
  json_t *root = json_loadb (json.data (), json.size (), JSON_DECODE_INT_AS_REAL,
      &error);
  if (!root)
    fail (error.text, json);
  return root;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  onvifjson::Mapped mapped;
  std::string error;
  std::string_view document (reinterpret_cast<const char *> (data), size);
  if (!onvifjson::map_document (document, "P", mapped, error)) {
    if (error.empty () || error.find ('\n') != std::string::npos)
      fail ("refused without a one-line reason", error);
    if (!mapped.frames.empty () || !mapped.events.empty ())
      fail ("refused with frames or events", error);
    return 0;
  }
  for (const onvifjson::Frame & frame : mapped.frames) {
    json_t *root = parsed (frame.json);
    json_t *array = json_object_get (root, "Frame");
    if (json_object_size (root) != 1 || !json_is_array (array) ||
        json_array_size (array) != 1 ||
        !json_is_object (json_array_get (array, 0)))
      fail ("not one frame", frame.json);
    json_decref (root);
    std::string level = onvifjson::module_level (frame.source);
    if (level.empty () || level.find_first_of ("/#+") != std::string::npos)
      fail ("a frame's topic level holds a separator or a wildcard", level);
  }
  for (const onvifjson::Event & event : mapped.events) {
    if (event.topic.rfind ("P/onvif-ej/", 0) != 0 ||
        event.topic.find_first_of ("#+") != std::string::npos)
      fail ("an event's topic", event.topic);
    if (event.payload.empty ()) {
      if (!event.retain)
        fail ("an empty payload that is not retained", event.topic);
      continue;
    }
    json_t *root = parsed (event.payload);
    if (!json_is_object (root))
      fail ("an event's payload is not an object", event.payload);
    json_decref (root);
  }
  return 0;
}
