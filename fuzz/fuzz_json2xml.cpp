/* JSON bytes through both ways of reading them, with every setting of
 * exclude-polygon and sample-frame: jansson with json2xml_convert_into, as
 * the library has always been used, and the element's JSON reader (simdjson
 * where it reads alike). Aborts on a malformed document and on any
 * difference between the two: parse error text, document bytes, time stamp,
 * conversion error, or a log line of the conversion. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gst/gst.h>

#include "documentcheck.h"
#include "json/json2xml.h"
#include "json/jsonreader.h"

namespace {

const gboolean kBooleans[] = {FALSE, TRUE};
GHashTable *class_map;
JsonReader *reader;

/* The conversion's log lines while a path runs, in the default category. */
std::string *recording;

void
record (GstDebugCategory * category, GstDebugLevel level, const gchar *,
    const gchar * function, gint, GObject *, GstDebugMessage * message,
    gpointer)
{
  if (!recording || category != GST_CAT_DEFAULT)
    return;
  *recording += std::to_string (level) + " " + function + ": " +
      gst_debug_message_get (message) + "\n";
}

struct Outcome {
  bool fast = false;            /* read by the fast parser */
  std::string parse_error;      /* empty when parsed */
  std::string documents;        /* per setting: document or error, lines */
};

std::string
parse_error_text (const json_error_t & error)
{
  return std::to_string (error.line) + ":" + std::to_string (error.column) +
      ": " + error.text;
}

/* Converts with convert (out, timestamp, exclude_polygon, sample_frame,
 * error) in every setting, checking each document. */
template <typename Convert>
std::string
convert_each (Convert convert, size_t size)
{
  std::string text;
  for (gboolean exclude_polygon : kBooleans) {
    for (gboolean sample_frame : kBooleans) {
      guint64 timestamp = G_MAXUINT64;
      GError *error = nullptr;
      std::string lines;
      recording = &lines;
      /* As the element does, into a text that may already have room. */
      GString *xml = g_string_sized_new (size);
      const bool converted = convert (xml, &timestamp, exclude_polygon,
          sample_frame, &error);
      recording = nullptr;
      if (converted) {
        if (error)
          documentcheck::fail ("a document and an error at once");
        documentcheck::check (xml->str, xml->len);
        text += "document " + std::to_string (timestamp) + " " +
            std::string (xml->str, xml->len) + "\n";
      } else if (!error || error->domain != JSON2XML_PARSE_ERROR) {
        documentcheck::fail ("no document and no error of the domain");
      } else {
        text += "error " + std::to_string (error->code) + " " +
            error->message + " " + std::to_string (timestamp) + "\n";
      }
      text += lines;
      g_clear_error (&error);
      g_string_free (xml, TRUE);
    }
  }
  return text;
}

Outcome
through_jansson (const char *data, size_t size)
{
  Outcome outcome;
  json_error_t parse_error;
  json_t *root = json_loadb (data, size, 0, &parse_error);
  if (!root) {
    outcome.parse_error = parse_error_text (parse_error);
    return outcome;
  }
  outcome.documents = convert_each ([root] (GString * out, guint64 * ts,
          gboolean exclude, gboolean sample, GError ** error) {
        return json2xml_convert_into (out, root, ts, exclude, sample,
            class_map, error) != FALSE;
      }, size);
  json_decref (root);
  return outcome;
}

Outcome
through_reader (const char *data, size_t size)
{
  Outcome outcome;
  json_error_t parse_error;
  const bool parsed = reader->parse (data, size, &parse_error);
  outcome.fast = reader->fast ();
  if (!parsed) {
    outcome.parse_error = parse_error_text (parse_error);
    return outcome;
  }
  outcome.documents = convert_each ([] (GString * out, guint64 * ts,
          gboolean exclude, gboolean sample, GError ** error) {
        return reader->convert_into (out, ts, exclude, sample, class_map,
            error);
      }, size);
  reader->clear ();
  return outcome;
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  gst_debug_add_log_function (record, nullptr, nullptr);
  class_map = json2xml_class_map_new ();
  reader = new JsonReader;
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  const char *bytes = reinterpret_cast<const char *> (data);
  const Outcome expected = through_jansson (bytes, size);
  const Outcome found = through_reader (bytes, size);
  if (found.parse_error != expected.parse_error ||
      found.documents != expected.documents) {
    fprintf (stderr, "the JSON reader (%s) differs from jansson:\n"
        "jansson: [%s]\n%s\nreader:  [%s]\n%s\n",
        found.fast ? "fast parser" : "jansson",
        expected.parse_error.c_str (), expected.documents.c_str (),
        found.parse_error.c_str (), found.documents.c_str ());
    abort ();
  }
  return 0;
}
