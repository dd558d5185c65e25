/* JSON analytics frames to ONVIF analytics XML, callable without an element. */
#ifndef __JSON2XML_H__
#define __JSON2XML_H__

#include <glib.h>

G_BEGIN_DECLS

#define JSON2XML_PARSE_ERROR (json2xml_parse_error_quark ())
GQuark json2xml_parse_error_quark (void);

typedef enum
{
  JSON2XML_PARSE_ERROR_MISSING_FIELD = 0,       /* a required member is absent */
  JSON2XML_PARSE_ERROR_INVALID_FIELD = 1,       /* a member cannot be used */
} Json2XmlParseError;

/* A new map from input class names to ONVIF class-type words; free it with
 * g_hash_table_destroy. */
GHashTable *json2xml_class_map_new (void);

G_END_DECLS

#endif /* __JSON2XML_H__ */
