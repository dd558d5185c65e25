/* The JSON conversion written once for any parsed document: each function is
 * a template on a small value-access type, so that jansson's values
 * (json2xml.cpp) and the fast parser's (jsonreader.cpp) go through the same
 * code and give the same bytes and the same log lines.
 *
 * A value type V offers, by value and without allocating:
 *   explicit operator bool ()    present (a member that was found)
 *   V operator[] (const char *)  the member of that name: absent when there
 *                                is none or the value is no object; of
 *                                duplicate names the last counts
 *   members (names, values, n)   values[i] = (*this)[names[i]] for each i
 *                                below n, in one pass over the object
 *   is_string (), string ()      NUL-terminated text
 *   is_number (), number ()      an integer or a real, as a double
 *   integer ()                   a signed 64-bit integer, 0 for any other
 *   size ()                      elements of an array, 0 for any other
 *   elements (), reversed ()     ranges over an array's elements (none for
 *                                any other value)
 *
 * Problems inside objects and object trees are logged into GStreamer's
 * default debug category under the name of the function that finds them, so
 * only files that log there include this; there is no logging in lambdas,
 * whose name would show instead. */
#ifndef __JSON2XMLCONVERT_H__
#define __JSON2XMLCONVERT_H__

#ifdef GST_CAT_DEFAULT
#error "the conversion logs into GStreamer's default category"
#endif

#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/json2xml.h"
#include "common/xmltext.h"

namespace json2xml_conversion {

using xmltext::append;
using xmltext::append_all;
using xmltext::Escaped;
using xmltext::General;

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

/* The class map's words for the names looked up last: a stream's objects
 * carry a few class names over and over, and comparing a name with those
 * costs less than hashing it. Names are kept as text (up to 15 bytes), so
 * that they outlive the document they came from; the words are the map's,
 * so the map must outlive them and never change. A word comes with its
 * length, measured once. */
class RecentClassWords {
public:
  /* The word of name, with no data for a name the map lacks. */
  std::string_view lookup (GHashTable * map, const char *name)
  {
    for (size_t i = 0; i < count_; i++)
      if (same_text (recent_[i].name, name))
        return recent_[i].word;
    auto found = static_cast<const char *> (g_hash_table_lookup (map, name));
    const std::string_view word = found ? std::string_view (found)
        : std::string_view ();
    const size_t length = strlen (name);
    if (count_ < G_N_ELEMENTS (recent_) && length < sizeof recent_[0].name) {
      memcpy (recent_[count_].name, name, length + 1);
      recent_[count_++].word = word;
    }
    return word;
  }

  void forget ()
  {
    count_ = 0;
  }

private:
  /* Inline: the names are a few bytes long. */
  static bool same_text (const char *a, const char *b)
  {
    for (; *a == *b; a++, b++)
      if (*a == '\0')
        return true;
    return false;
  }

  struct Entry {
    char name[16];
    std::string_view word;
  };
  Entry recent_[8];
  size_t count_ = 0;
};

/* What a document is written with; recent holds words of class_map. */
struct Settings {
  gboolean exclude_polygon;
  GHashTable *class_map;
  Json2XmlClassOutput class_output;
  RecentClassWords *recent;
};

/* The members of object named by names, looked up in one pass. */
template <typename Value, size_t N>
std::array<Value, N>
members_of (Value object, const std::string_view (&names)[N])
{
  std::array<Value, N> values;
  object.members (names, values.data (), N);
  return values;
}

/* Input positions are fractions of the image with y growing downwards;
 * ONVIF's frame runs from -1 to 1 with y growing upwards. The operations and
 * their order are fixed so that every build rounds alike. */
inline double
onvif_x (double x)
{
  return (x + x) - 1.0;
}

inline double
onvif_y (double y)
{
  return (y * -2.0) + 1.0;
}

template <typename Value>
void
json2xml_object_appearance_shape_boundingbox (GString * out, Value box)
{
  static constexpr std::string_view names[] = {"Left", "Top", "Right",
    "Bottom"};
  const std::array<Value, 4> values = members_of (box, names);
  for (int i = 0; i < 4; i++) {
    if (!values[i]) {
      GST_WARNING ("Missing field '%s' in 'BoundingBox'", names[i].data ());
      return;
    }
  }
  for (int i = 0; i < 4; i++) {
    if (!values[i].is_number ()) {
      GST_WARNING ("Invalid type of '%s' in 'BoundingBox'", names[i].data ());
      return;
    }
  }

  double left = onvif_x (values[0].number ());
  double top = onvif_y (values[1].number ());
  double right = onvif_x (values[2].number ());
  double bottom = onvif_y (values[3].number ());
  append_all (out, "<tt:BoundingBox left=\"", General {left}, "\" top=\"",
      General {top}, "\" right=\"", General {right}, "\" bottom=\"",
      General {bottom}, "\"/>");
  append_all (out, "<tt:CenterOfGravity x=\"", General {(left + right) * 0.5},
      "\" y=\"", General {(top + bottom) * 0.5}, "\"/>");
}

template <typename Value>
void
json2xml_object_appearance_shape_polygon (GString * out, Value polygon)
{
  append (out, "<tt:Polygon>");
  /* ONVIF wants the outline in the other direction: the points go out last
   * first. */
  static constexpr std::string_view names[] = {"X", "Y"};
  for (Value point : polygon.reversed ()) {
    const auto [x, y] = members_of (point, names);
    if (!x) {
      GST_WARNING ("Missing field 'X' in 'Point'");
    } else if (!y) {
      GST_WARNING ("Missing field 'Y' in 'Point'");
    } else if (!x.is_number ()) {
      GST_WARNING ("Invalid type of 'X' in 'Point'");
    } else if (!y.is_number ()) {
      GST_WARNING ("Invalid type of 'Y' in 'Point'");
    } else {
      append_all (out, "<tt:Point x=\"", General {onvif_x (x.number ())},
          "\" y=\"", General {onvif_y (y.number ())}, "\" />");
    }
  }
  append (out, "</tt:Polygon>");
}

template <typename Value>
void
json2xml_object_appearance_shape (GString * out, Value shape,
    gboolean exclude_polygon)
{
  static constexpr std::string_view names[] = {"BoundingBox", "Polygon"};
  const auto [box, polygon] = members_of (shape, names);
  if (box)
    json2xml_object_appearance_shape_boundingbox (out, box);
  else
    GST_WARNING ("Missing field 'BoundingBox' in 'Shape'");

  if (exclude_polygon)
    return;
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
  bool has_likelihood;          /* present and a number */
  double likelihood;
  const char *problem;
};

template <typename Value>
EntryType
read_entry_type (Value entry, const char *missing_type)
{
  const Value type = entry["Type"];
  if (!type)
    return {nullptr, false, 0, missing_type};
  static constexpr std::string_view names[] = {"Name", "Likelihood"};
  const auto [name, likelihood] = members_of (type, names);
  if (!name)
    return {nullptr, false, 0, "Missing field 'Name' in 'Type'"};
  if (!name.is_string ())
    return {nullptr, false, 0, "Invalid type of 'Name' in 'Type'"};
  if (likelihood && likelihood.is_number ())
    return {name.string (), true, likelihood.number (), nullptr};
  return {name.string (), false, 0, nullptr};
}

template <typename Value>
void
json2xml_object_appearance_class (GString * out, Value classes,
    const Settings & settings)
{
  append (out, "<tt:Class>");
  for (Value entry : classes.elements ()) {
    EntryType type = read_entry_type (entry, "Missing field 'Type' in 'Class'");
    if (type.problem) {
      GST_WARNING ("%s", type.problem);
      continue;
    }
    const std::string_view word = settings.recent->lookup
        (settings.class_map, type.name);
    append_all (out, "<tt:ClassCandidate><tt:Type>", word.data () ? word :
        std::string_view ("Other"), "</tt:Type>");
    if (type.has_likelihood) {
      /* Written once, copied twice. */
      const xmltext::NumberText likelihood (General {type.likelihood});
      append_all (out, "<tt:Likelihood>", likelihood, "</tt:Likelihood>"
          "</tt:ClassCandidate><tt:Type Likelihood=\"", likelihood, "\">");
    } else {
      GST_WARNING ("Invalid type of 'Likelihood' in 'Type'");
      append (out, "</tt:ClassCandidate><tt:Type>");
    }
    append_all (out, Escaped {type.name}, "</tt:Type>");
  }
  append (out, "</tt:Class>");
}

/* The classes as tt:Type entries alone: most likely first (entries without
 * a likelihood last, in input order), each holding the class's object-type
 * word or else its own name. Of entries that come to the same word, the
 * most likely one stays. */
template <typename Value>
void
json2xml_object_appearance_class_types (GString * out, Value classes)
{
  struct Candidate {
    EntryType type;
    const char *word;           /* the object-type word, or null */
    double order;
  };
  std::vector<Candidate> candidates;
  candidates.reserve (classes.size ());
  for (Value entry : classes.elements ()) {
    EntryType type = read_entry_type (entry, "Missing field 'Type' in 'Class'");
    if (type.problem) {
      GST_WARNING ("%s", type.problem);
      continue;
    }
    if (!type.has_likelihood)
      GST_WARNING ("Invalid type of 'Likelihood' in 'Type'");
    candidates.push_back ({type, json2xml_object_type (type.name),
            type.has_likelihood ? type.likelihood : -HUGE_VAL});
  }
  std::stable_sort (candidates.begin (), candidates.end (),
      [] (const Candidate & a, const Candidate & b) {
        return a.order > b.order;
      });

  auto text = [] (const Candidate & candidate) {
    return candidate.word ? candidate.word : candidate.type.name;
  };
  append (out, "<tt:Class>");
  for (size_t i = 0; i < candidates.size (); i++) {
    const Candidate & candidate = candidates[i];
    bool repeated = false;
    for (size_t k = 0; k < i && !repeated; k++)
      repeated = strcmp (text (candidates[k]), text (candidate)) == 0;
    if (repeated)
      continue;
    if (candidate.type.has_likelihood)
      append_all (out, "<tt:Type Likelihood=\"",
          General {candidate.type.likelihood}, "\">");
    else
      append (out, "<tt:Type>");
    append_all (out, Escaped {text (candidate)}, "</tt:Type>");
  }
  append (out, "</tt:Class>");
}

template <typename Value>
void
json2xml_object_appearance_vehicleinfo (GString * out, Value vehicles)
{
  append (out, "<tt:VehicleInfo>");
  for (Value entry : vehicles.elements ()) {
    EntryType type = read_entry_type (entry,
        "Missing field 'Type' in 'VehicleInfo'");
    if (type.problem) {
      GST_WARNING ("%s", type.problem);
      continue;
    }
    if (type.has_likelihood) {
      append_all (out, "<tt:Type Likelihood=\"", General {type.likelihood},
          "\">");
    } else {
      GST_WARNING ("Invalid type of 'Likelihood' in 'VehicleInfo'");
      append (out, "<tt:Type>");
    }
    append_all (out, Escaped {type.name}, "</tt:Type>");
  }
  append (out, "</tt:VehicleInfo>");
}

template <typename Value>
void
json2xml_object (GString * out, Value object, const Settings & settings)
{
  static constexpr std::string_view names[] = {"ObjectId", "Appearance"};
  const auto [id, appearance] = members_of (object, names);
  if (id) {
    append_all (out, "<tt:Object ObjectId=\"", id.integer (), "\">");
  } else {
    append (out, "<tt:Object>");
    GST_WARNING ("Missing field 'ObjectId' in 'Object'");
  }

  if (appearance) {
    static constexpr std::string_view parts[] = {"Shape", "Class",
      "VehicleInfo"};
    const auto [shape, classes, vehicles] = members_of (appearance, parts);
    append (out, "<tt:Appearance>");
    if (shape) {
      append (out, "<tt:Shape>");
      json2xml_object_appearance_shape (out, shape,
          settings.exclude_polygon);
      append (out, "</tt:Shape>");
    }
    if (classes) {
      if (settings.class_output == JSON2XML_CLASS_OUTPUT_CURRENT)
        json2xml_object_appearance_class_types (out, classes);
      else
        json2xml_object_appearance_class (out, classes, settings);
    }
    if (vehicles)
      json2xml_object_appearance_vehicleinfo (out, vehicles);
    append (out, "</tt:Appearance>");
  }
  append (out, "</tt:Object>");
}

template <typename Value>
void
json2xml_split (GString * out, Value splits)
{
  for (Value event : splits.elements ()) {
    const Value to = event["To"];
    const Value from = event["From"];
    if (!to || !from) {
      GST_DEBUG ("Missing field in 'Split'");
      continue;
    }
    if (to.size () < 2) {
      GST_DEBUG ("Invalid size of 'To' in 'Split'");
      continue;
    }
    append_all (out, "<tt:Split><tt:from ObjectId=\"", from.integer (),
        "\"/>");
    for (Value id : to.elements ())
      append_all (out, "<tt:to ObjectId=\"", id.integer (), "\"/>");
    append (out, "</tt:Split>");
  }
}

template <typename Value>
void
json2xml_merge (GString * out, Value merges)
{
  for (Value event : merges.elements ()) {
    const Value from = event["From"];
    const Value to = event["To"];
    if (!from || !to) {
      GST_DEBUG ("Missing field in 'Merge'");
      continue;
    }
    if (from.size () < 2) {
      GST_DEBUG ("Invalid size of 'From' in 'Merge'");
      continue;
    }
    append (out, "<tt:Merge>");
    for (Value id : from.elements ())
      append_all (out, "<tt:from ObjectId=\"", id.integer (), "\"/>");
    append_all (out, "<tt:to ObjectId=\"", to.integer (), "\"/></tt:Merge>");
  }
}

/* Splits, then merges, then deletions, whatever the order in the input. */
template <typename Value>
void
json2xml_object_tree (GString * out, Value tree)
{
  append (out, "<tt:ObjectTree>");
  if (const Value splits = tree["Split"])
    json2xml_split (out, splits);
  if (const Value merges = tree["Merge"])
    json2xml_merge (out, merges);
  for (Value id : tree["Delete"].elements ())
    append_all (out, "<tt:Delete ObjectId=\"", id.integer (), "\"/>");
  append (out, "</tt:ObjectTree>");
}

/* Whether strtoull would read text as a negative number (it skips leading
 * white space and then accepts a sign, negating the value silently). */
inline bool
has_minus_sign (const char *text)
{
  while (std::isspace (static_cast<unsigned char> (*text)))
    ++text;
  return *text == '-';
}

/* TimestampMono is a decimal text in microseconds; *timestamp receives it in
 * nanoseconds, or all ones when it cannot be used. */
inline bool
parse_timestamp_mono (const char *text, guint64 * timestamp, GError ** error)
{
  *timestamp = G_MAXUINT64;
  /* A text that starts with up to 19 digits (every time stamp a camera
   * sends) reads as strtoull reads it, without the locale and white space
   * handling of the call; anything else goes through strtoull. */
  unsigned long long microseconds = 0;
  int digits = 0;
  while (digits < 19 && text[digits] >= '0' && text[digits] <= '9')
    microseconds = microseconds * 10 + (text[digits++] - '0');
  int number = 0;
  if (digits == 0 || (text[digits] >= '0' && text[digits] <= '9')) {
    errno = 0;
    microseconds = strtoull (text, nullptr, 10);
    number = errno;
  }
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

/* The text of value, the required string member key of its object; sets
 * error when it is absent or not a string. */
template <typename Value>
const char *
required_string (Value value, const char *key, GError ** error)
{
  if (!value) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field '%s'", key);
    return nullptr;
  }
  if (!value.is_string ()) {
    g_set_error (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_INVALID_FIELD, "Invalid type of '%s'", key);
    return nullptr;
  }
  return value.string ();
}

/* Appends one tt:Frame for item; false with error set when the item is
 * unusable. *utc_time receives the item's UtcTime text, as the input has
 * it. */
template <typename Value>
bool
convert_item (GString * out, Value item, const char *source,
    const Settings & settings, guint64 * timestamp, const char **utc_time,
    GError ** error)
{
  static constexpr std::string_view names[] = {"UtcTime", "TimestampMono",
    "Object", "ObjectTree"};
  const auto [utc, mono_value, objects, tree] = members_of (item, names);
  *utc_time = required_string (utc, "UtcTime", error);
  if (!*utc_time)
    return false;
  const char *mono = required_string (mono_value, "TimestampMono", error);
  if (!mono || !parse_timestamp_mono (mono, timestamp, error))
    return false;

  append_all (out, "<tt:Frame xmlns:tt=\"", kOnvifNamespace, "\" UtcTime=\"",
      Escaped {*utc_time}, "\" Source=\"", Escaped {source}, "\">");
  for (Value object : objects.elements ())
    json2xml_object (out, object, settings);
  if (tree)
    json2xml_object_tree (out, tree);
  append (out, "</tt:Frame>");
  return true;
}

/* The whole document, appended to out; false with error set when the
 * document or one of its items is unusable. *utc_time, when utc_time is
 * set, receives the last item's UtcTime text, which lives as long as the
 * document read. */
template <typename Value>
bool
convert_document (GString * out, Value root, guint64 * timestamp,
    gboolean sample_frame, const Settings & settings, GError ** error,
    const char **utc_time = nullptr)
{
  const char *item_utc_time = nullptr;
  if (!sample_frame)
    append (out, "<tt:VideoAnalytics>");

  static constexpr std::string_view names[] = {"Source", "Data"};
  const auto [source_value, data] = members_of (root, names);
  const char *source = required_string (source_value, "Source", error);
  if (!source)
    return false;
  if (!data) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field 'Data'");
    return false;
  }
  const Value items = data["Item"];
  if (!items) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "Missing field 'Item'");
    return false;
  }

  size_t converted = 0;
  for (Value item : items.elements ()) {
    if (!convert_item (out, item, source, settings, timestamp,
            &item_utc_time, error))
      return false;
    converted++;
  }
  if (utc_time)
    *utc_time = item_utc_time;
  if (converted == 0) {
    g_set_error_literal (error, JSON2XML_PARSE_ERROR,
        JSON2XML_PARSE_ERROR_MISSING_FIELD, "No items in json is not allowed");
    return false;
  }

  if (!sample_frame)
    append (out, "</tt:VideoAnalytics>");
  return true;
}

}  // namespace json2xml_conversion

#endif /* __JSON2XMLCONVERT_H__ */
