/* Reads one JSON document from bytes and converts it, exactly as jansson's
 * json_loadb (flags 0) and json2xml_convert_into would, but on simdjson's
 * parser wherever that gives the same document: several times faster, and
 * without a heap block per value.
 *
 * What jansson refuses or reads otherwise goes through jansson itself, so
 * that every document, error text, line and column is jansson's: anything
 * simdjson rejects (its depth limit is lower), a top level that is no object
 * or array, an integer beyond 64 signed bits, a NUL in a string or a member
 * name. Of duplicate member names the last counts, as in jansson.
 *
 * One reader serves one stream: it keeps its parser's memory, and its copy
 * of the input, from one document to the next. Not thread-safe. */
#ifndef __JSONREADER_H__
#define __JSONREADER_H__

#include <glib.h>
#include <jansson.h>

#include "json/json2xml.h"

#include <memory>

class JsonReader {
public:
  JsonReader ();
  ~JsonReader ();
  JsonReader (const JsonReader &) = delete;
  JsonReader & operator= (const JsonReader &) = delete;

  /* Parses size bytes at data, which need not outlive the call. False with
   * error filled as json_loadb fills it when the bytes are no document. */
  bool parse (const char *data, size_t size, json_error_t * error);

  /* json2xml_convert_into on the document last parsed. *utc_time, when
   * utc_time is set, receives the last item's UtcTime text, which lives
   * until the reader parses again or is cleared. The reader remembers the
   * words of class_map that it has looked up, and holds a reference to the
   * map while it does: a map given to a reader must never change. */
  bool convert_into (GString * out, guint64 * timestamp,
      gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
      GError ** error, Json2XmlClassOutput class_output =
      JSON2XML_CLASS_OUTPUT_COMPATIBLE, const char **utc_time = nullptr) const;

  /* Releases the document last parsed (the reader's memory stays). */
  void clear ();

  /* Whether the document last parsed was read by the fast parser. */
  bool fast () const;

  /* Whether this build has the fast parser at all. */
  static bool has_fast_parser ();

private:
  struct Fast;
  std::unique_ptr<Fast> fast_;
  json_t *jansson_root_ = nullptr;
};

#endif /* __JSONREADER_H__ */
