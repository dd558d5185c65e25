/* JSON analytics frames to ONVIF analytics XML, callable without an element. */
#ifndef __JSON2XML_H__
#define __JSON2XML_H__

#include <glib.h>
#include <jansson.h>

G_BEGIN_DECLS

#define JSON2XML_PARSE_ERROR (json2xml_parse_error_quark ())
GQuark json2xml_parse_error_quark (void);

typedef enum
{
  JSON2XML_PARSE_ERROR_MISSING_FIELD = 0,       /* a required member is absent */
  JSON2XML_PARSE_ERROR_INVALID_FIELD = 1,       /* a member cannot be used */
} Json2XmlParseError;

/* How an object's classes are written. */
typedef enum
{
  /* Each class as a deprecated tt:ClassCandidate (its tt:ClassType word)
   * followed by a tt:Type holding the input's own name, in input order. */
  JSON2XML_CLASS_OUTPUT_COMPATIBLE = 0,
  /* tt:Type entries alone, most likely first, each holding the class's
   * tt:ObjectType word (json2xml_object_type) or else its own name. */
  JSON2XML_CLASS_OUTPUT_CURRENT = 1,
} Json2XmlClassOutput;

/* A new map from input class names to ONVIF class-type words; free it with
 * g_hash_table_destroy. */
GHashTable *json2xml_class_map_new (void);

/* The ONVIF object-type word (tt:ObjectType) of an input class name, or
 * NULL for a name that has none. */
const char *json2xml_object_type (const char *name);

/* Converts one parsed JSON document (borrowed) into one ONVIF document: one
 * tt:Frame per item, inside tt:VideoAnalytics unless sample_frame is set.
 * On success *timestamp holds the last item's TimestampMono in nanoseconds
 * and the caller owns the returned GString. On failure returns NULL with
 * error set in the JSON2XML_PARSE_ERROR domain. Problems inside objects and
 * object trees are logged into the default debug category and left out. */
GString *json2xml_convert (json_t * root, guint64 * timestamp,
    gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
    GError ** error);

/* As json2xml_convert, appending the document to out, which the caller
 * owns either way (after a failure it holds part of a document): so that a
 * caller can give it room for the document beforehand, and writing classes
 * as class_output says. Returns FALSE with error set on failure. On success
 * *utc_time, when utc_time is set, points at the last item's UtcTime text
 * inside root. */
gboolean json2xml_convert_into (GString * out, json_t * root,
    guint64 * timestamp, gboolean exclude_polygon, gboolean sample_frame,
    GHashTable * class_map, GError ** error,
    Json2XmlClassOutput class_output = JSON2XML_CLASS_OUTPUT_COMPATIBLE,
    const char **utc_time = nullptr);

G_END_DECLS

#endif /* __JSON2XML_H__ */
