/* Conversion of parsed JSON analytics frames into ONVIF analytics XML.
 *
 * Problems inside objects and object trees are logged into GStreamer's
 * default debug category under the name of the function that finds them, and
 * the piece is left out; only the document and its items can fail the
 * conversion. Text taken from the input is escaped, and numbers are written
 * independently of the process locale. */
#include "json2xml.h"

#include <gst/gst.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "xmltext.h"

G_DEFINE_QUARK (json2xml_parse_error, json2xml_parse_error);

GHashTable *
json2xml_class_map_new (void)
{
  /* "Vehical" is the spelling of ONVIF's class-type enumeration. */
  static const char *const entries[][2] = {
    {"Vehicle", "Vehical"},
    {"Bus", "Vehical"},
    {"Car", "Vehical"},
    {"Bicycle", "Vehical"},
    {"Motorcycle", "Vehical"},
    {"Bike", "Vehical"},
    {"Animal", "Animal"},
    {"HumanFace", "Face"},
    {"Human", "Human"},
  };

  GHashTable *map = g_hash_table_new (g_str_hash, g_str_equal);
  for (const auto & entry : entries)
    g_hash_table_insert (map, const_cast<char *> (entry[0]),
        const_cast<char *> (entry[1]));
  return map;
}

namespace {

using xmltext::append;
using xmltext::append_all;
using xmltext::Escaped;
using xmltext::General;

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

/* Object identifiers: a JSON integer gives its value, anything else 0. */
long long
identifier (const json_t * value)
{
  return json_integer_value (value);
}

/* Input positions are fractions of the image with y growing downwards;
 * ONVIF's frame runs from -1 to 1 with y growing upwards. The operations and
 * their order are fixed so that every build rounds alike. */
double
onvif_x (double x)
{
  return (x + x) - 1.0;
}

double
onvif_y (double y)
{
  return (y * -2.0) + 1.0;
}

void
json2xml_object_appearance_shape_boundingbox (GString * out,
    const json_t * box)
{
  static const char *const names[] = {"Left", "Top", "Right", "Bottom"};
  const json_t *values[4];
  for (int i = 0; i < 4; i++)
    values[i] = json_object_get (box, names[i]);
  for (int i = 0; i < 4; i++) {
    if (!values[i]) {
      GST_WARNING ("Missing field '%s' in 'BoundingBox'", names[i]);
      return;
    }
  }
  for (int i = 0; i < 4; i++) {
    if (!json_is_number (values[i])) {
      GST_WARNING ("Invalid type of '%s' in 'BoundingBox'", names[i]);
      return;
    }
  }

  double left = onvif_x (json_number_value (values[0]));
  double top = onvif_y (json_number_value (values[1]));
  double right = onvif_x (json_number_value (values[2]));
  double bottom = onvif_y (json_number_value (values[3]));
  append_all (out, "<tt:BoundingBox left=\"", General {left}, "\" top=\"",
      General {top}, "\" right=\"", General {right}, "\" bottom=\"",
      General {bottom}, "\"/>");
  append_all (out, "<tt:CenterOfGravity x=\"", General {(left + right) * 0.5},
      "\" y=\"", General {(top + bottom) * 0.5}, "\"/>");
}

void
json2xml_object_appearance_shape_polygon (GString * out,
    const json_t * polygon)
{
  append (out, "<tt:Polygon>");
  /* ONVIF wants the outline in the other direction: the points go out last
   * first. */
  for (size_t i = json_array_size (polygon); i-- > 0;) {
    const json_t *point = json_array_get (polygon, i);
    const json_t *x = json_object_get (point, "X");
    const json_t *y = json_object_get (point, "Y");
    if (!x) {
      GST_WARNING ("Missing field 'X' in 'Point'");
    } else if (!y) {
      GST_WARNING ("Missing field 'Y' in 'Point'");
    } else if (!json_is_number (x)) {
      GST_WARNING ("Invalid type of 'X' in 'Point'");
    } else if (!json_is_number (y)) {
      GST_WARNING ("Invalid type of 'Y' in 'Point'");
    } else {
      append_all (out, "<tt:Point x=\"", General {onvif_x (json_number_value
                  (x))}, "\" y=\"", General {onvif_y (json_number_value (y))},
          "\" />");
    }
  }
  append (out, "</tt:Polygon>");
}

void
json2xml_object_appearance_shape (GString * out, const json_t * shape,
    gboolean exclude_polygon)
{
  const json_t *box = json_object_get (shape, "BoundingBox");
  if (box)
    json2xml_object_appearance_shape_boundingbox (out, box);
  else
    GST_WARNING ("Missing field 'BoundingBox' in 'Shape'");

  if (exclude_polygon)
    return;
  const json_t *polygon = json_object_get (shape, "Polygon");
  if (polygon)
    json2xml_object_appearance_shape_polygon (out, polygon);
  else
    GST_WARNING ("Missing field 'Polygon' in 'Shape'");
}

/* The "Type" of one class or vehicle entry. problem, when set, is the
 * warning for an entry that is left out; the caller logs it under its own
 * name. */
struct EntryType {
  const char *name;
  const json_t *likelihood;     /* null when absent or not a number */
  const char *problem;
};

EntryType
read_entry_type (const json_t * entry, const char *missing_type)
{
  const json_t *type = json_object_get (entry, "Type");
  if (!type)
    return {nullptr, nullptr, missing_type};
  const json_t *name = json_object_get (type, "Name");
  if (!name)
    return {nullptr, nullptr, "Missing field 'Name' in 'Type'"};
  if (!json_is_string (name))
    return {nullptr, nullptr, "Invalid type of 'Name' in 'Type'"};
  const json_t *likelihood = json_object_get (type, "Likelihood");
  return {json_string_value (name),
    json_is_number (likelihood) ? likelihood : nullptr, nullptr};
}

void
json2xml_object_appearance_class (GString * out, const json_t * classes,
    GHashTable * class_map)
{
  append (out, "<tt:Class>");
  size_t index;
  json_t *entry;
  json_array_foreach (classes, index, entry) {
    EntryType type = read_entry_type (entry, "Missing field 'Type' in 'Class'");
    if (type.problem) {
      GST_WARNING ("%s", type.problem);
      continue;
    }
    auto word = static_cast<const char *> (g_hash_table_lookup (class_map,
            type.name));
    append_all (out, "<tt:ClassCandidate><tt:Type>", word ? word : "Other",
        "</tt:Type>");
    if (type.likelihood) {
      General likelihood {json_number_value (type.likelihood)};
      append_all (out, "<tt:Likelihood>", likelihood,
          "</tt:Likelihood></tt:ClassCandidate><tt:Type Likelihood=\"",
          likelihood, "\">");
    } else {
      GST_WARNING ("Invalid type of 'Likelihood' in 'Type'");
      append (out, "</tt:ClassCandidate><tt:Type>");
    }
    append_all (out, Escaped {type.name}, "</tt:Type>");
  }
  append (out, "</tt:Class>");
}

void
json2xml_object_appearance_vehicleinfo (GString * out,
    const json_t * vehicles)
{
  append (out, "<tt:VehicleInfo>");
  size_t index;
  json_t *entry;
  json_array_foreach (vehicles, index, entry) {
    EntryType type = read_entry_type (entry,
        "Missing field 'Type' in 'VehicleInfo'");
    if (type.problem) {
      GST_WARNING ("%s", type.problem);
      continue;
    }
    if (type.likelihood) {
      append_all (out, "<tt:Type Likelihood=\"",
          General {json_number_value (type.likelihood)}, "\">");
    } else {
      GST_WARNING ("Invalid type of 'Likelihood' in 'VehicleInfo'");
      append (out, "<tt:Type>");
    }
    append_all (out, Escaped {type.name}, "</tt:Type>");
  }
  append (out, "</tt:VehicleInfo>");
}

void
json2xml_object (GString * out, const json_t * object,
    gboolean exclude_polygon, GHashTable * class_map)
{
  const json_t *id = json_object_get (object, "ObjectId");
  if (id) {
    append_all (out, "<tt:Object ObjectId=\"", identifier (id), "\">");
  } else {
    append (out, "<tt:Object>");
    GST_WARNING ("Missing field 'ObjectId' in 'Object'");
  }

  const json_t *appearance = json_object_get (object, "Appearance");
  if (appearance) {
    append (out, "<tt:Appearance>");
    if (const json_t * shape = json_object_get (appearance, "Shape")) {
      append (out, "<tt:Shape>");
      json2xml_object_appearance_shape (out, shape, exclude_polygon);
      append (out, "</tt:Shape>");
    }
    if (const json_t * classes = json_object_get (appearance, "Class"))
      json2xml_object_appearance_class (out, classes, class_map);
    if (const json_t * vehicles = json_object_get (appearance, "VehicleInfo"))
      json2xml_object_appearance_vehicleinfo (out, vehicles);
    append (out, "</tt:Appearance>");
  }
  append (out, "</tt:Object>");
}

void
json2xml_split (GString * out, const json_t * splits)
{
  size_t index;
  json_t *event;
  json_array_foreach (splits, index, event) {
    const json_t *to = json_object_get (event, "To");
    const json_t *from = json_object_get (event, "From");
    if (!to || !from) {
      GST_DEBUG ("Missing field in 'Split'");
      continue;
    }
    if (json_array_size (to) < 2) {
      GST_DEBUG ("Invalid size of 'To' in 'Split'");
      continue;
    }
    append_all (out, "<tt:Split><tt:from ObjectId=\"", identifier (from),
        "\"/>");
    size_t i;
    json_t *id;
    json_array_foreach (to, i, id)
        append_all (out, "<tt:to ObjectId=\"", identifier (id), "\"/>");
    append (out, "</tt:Split>");
  }
}

void
json2xml_merge (GString * out, const json_t * merges)
{
  size_t index;
  json_t *event;
  json_array_foreach (merges, index, event) {
    const json_t *from = json_object_get (event, "From");
    const json_t *to = json_object_get (event, "To");
    if (!from || !to) {
      GST_DEBUG ("Missing field in 'Merge'");
      continue;
    }
    if (json_array_size (from) < 2) {
      GST_DEBUG ("Invalid size of 'From' in 'Merge'");
      continue;
    }
    append (out, "<tt:Merge>");
    size_t i;
    json_t *id;
    json_array_foreach (from, i, id)
        append_all (out, "<tt:from ObjectId=\"", identifier (id), "\"/>");
    append_all (out, "<tt:to ObjectId=\"", identifier (to), "\"/></tt:Merge>");
  }
}

/* Splits, then merges, then deletions, whatever the order in the input. */
void
json2xml_object_tree (GString * out, const json_t * tree)
{
  append (out, "<tt:ObjectTree>");
  if (const json_t * splits = json_object_get (tree, "Split"))
    json2xml_split (out, splits);
  if (const json_t * merges = json_object_get (tree, "Merge"))
    json2xml_merge (out, merges);
  size_t index;
  json_t *id;
  json_array_foreach (json_object_get (tree, "Delete"), index, id)
      append_all (out, "<tt:Delete ObjectId=\"", identifier (id), "\"/>");
  append (out, "</tt:ObjectTree>");
}

/* Whether strtoull would read text as a negative number (it skips leading
 * white space and then accepts a sign, negating the value silently). */
bool
has_minus_sign (const char *text)
{
  while (std::isspace (static_cast<unsigned char> (*text)))
    ++text;
  return *text == '-';
}

/* TimestampMono is a decimal text in microseconds; *timestamp receives it in
 * nanoseconds, or all ones when it cannot be used. */
bool
parse_timestamp_mono (const char *text, guint64 * timestamp, GError ** error)
{
  *timestamp = G_MAXUINT64;
  errno = 0;
  unsigned long long microseconds = strtoull (text, nullptr, 10);
  int number = errno;
  if (number != 0) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_INVALID_FIELD,
        "Unable to parse 'TimestampMono': %s", strerror (number));
    return false;
  }
  if (microseconds == 0) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_INVALID_FIELD,
        "Unable to parse 'TimestampMono': %s", text);
    return false;
  }
  /* A negative text, or one beyond 64 bits of nanoseconds, would otherwise
   * wrap into a wrong but plausible time stamp. */
  if (has_minus_sign (text) || microseconds > G_MAXUINT64 / 1000) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_INVALID_FIELD,
        "Unable to parse 'TimestampMono': %s", strerror (ERANGE));
    return false;
  }
  *timestamp = microseconds * 1000;
  return true;
}

/* A required string member of object; sets error when it is absent or not a
 * string. */
const char *
required_string (const json_t * object, const char *key, GError ** error)
{
  const json_t *value = json_object_get (object, key);
  if (!value) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field '%s'", key);
    return nullptr;
  }
  if (!json_is_string (value)) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_INVALID_FIELD, "Invalid type of '%s'", key);
    return nullptr;
  }
  return json_string_value (value);
}

struct Settings {
  gboolean exclude_polygon;
  GHashTable *class_map;
};

/* Appends one tt:Frame for item; false with error set when the item is
 * unusable. */
bool
convert_item (GString * out, const json_t * item, const char *source,
    const Settings & settings, guint64 * timestamp, GError ** error)
{
  const char *utc_time = required_string (item, "UtcTime", error);
  if (!utc_time)
    return false;
  const char *mono = required_string (item, "TimestampMono", error);
  if (!mono || !parse_timestamp_mono (mono, timestamp, error))
    return false;

  append_all (out, "<tt:Frame xmlns:tt=\"", kOnvifNamespace, "\" UtcTime=\"",
      Escaped {utc_time}, "\" Source=\"", Escaped {source}, "\">");
  size_t index;
  json_t *object;
  json_array_foreach (json_object_get (item, "Object"), index, object)
      json2xml_object (out, object, settings.exclude_polygon,
      settings.class_map);
  if (const json_t * tree = json_object_get (item, "ObjectTree"))
    json2xml_object_tree (out, tree);
  append (out, "</tt:Frame>");
  return true;
}

struct GStringFree {
  void operator() (GString * text) const
  {
    g_string_free (text, TRUE);
  }
};

}  // namespace

gboolean
json2xml_convert_into (GString * out, json_t * root, guint64 * timestamp,
    gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
    GError ** error)
{
  if (!sample_frame)
    append (out, "<tt:VideoAnalytics>");

  const char *source = required_string (root, "Source", error);
  if (!source)
    return FALSE;
  const json_t *data = json_object_get (root, "Data");
  if (!data) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field 'Data'");
    return FALSE;
  }
  const json_t *items = json_object_get (data, "Item");
  if (!items) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field 'Item'");
    return FALSE;
  }

  const Settings settings {exclude_polygon, class_map};
  size_t index;
  json_t *item;
  json_array_foreach (items, index, item) {
    if (!convert_item (out, item, source, settings, timestamp, error))
      return FALSE;
  }
  if (index == 0) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "No items in json is not allowed");
    return FALSE;
  }

  if (!sample_frame)
    append (out, "</tt:VideoAnalytics>");
  return TRUE;
}

GString *
json2xml_convert (json_t * root, guint64 * timestamp,
    gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
    GError ** error)
{
  std::unique_ptr<GString, GStringFree> out (g_string_new (""));
  if (!json2xml_convert_into (out.get (), root, timestamp, exclude_polygon,
          sample_frame, class_map, error))
    return nullptr;
  return out.release ();
}
