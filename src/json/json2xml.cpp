/* Conversion of parsed JSON analytics frames into ONVIF analytics XML: the
 * entry points on jansson's values. The conversion itself is written once,
 * for any value type, in json2xmlconvert.h.
 *
 * Problems inside objects and object trees are logged into GStreamer's
 * default debug category under the name of the function that finds them, and
 * the piece is left out; only the document and its items can fail the
 * conversion. Text taken from the input is escaped, and numbers are written
 * independently of the process locale. */
#include "json/json2xml.h"

#include <gst/gst.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "json/json2xmlconvert.h"

G_DEFINE_QUARK (json2xml_parse_error, json2xml_parse_error);

namespace {

/* The class map: each input class name with its word in ONVIF's deprecated
 * class-type enumeration (tt:ClassType; "Vehical" is its spelling) and in
 * its object-type enumeration (tt:ObjectType, where "Bike" is any bicycle
 * or motorcycle). docs/elements.md shows the same table. */
struct ClassWords {
  const char *name, *class_type, *object_type;
};

const ClassWords kClassMap[] = {
  {"Vehicle", "Vehical", "Vehicle"},
  {"Bus", "Vehical", "Vehicle"},
  {"Car", "Vehical", "Vehicle"},
  {"Bicycle", "Vehical", "Bicycle"},
  {"Motorcycle", "Vehical", "Bike"},
  {"Bike", "Vehical", "Bike"},
  {"Animal", "Animal", "Animal"},
  {"HumanFace", "Face", "HumanFace"},
  {"Human", "Human", "Human"},
};

}  // namespace

GHashTable *
json2xml_class_map_new (void)
{
  GHashTable *map = g_hash_table_new (g_str_hash, g_str_equal);
  for (const ClassWords & entry : kClassMap)
    g_hash_table_insert (map, const_cast<char *> (entry.name),
        const_cast<char *> (entry.class_type));
  return map;
}

const char *
json2xml_object_type (const char *name)
{
  for (const ClassWords & entry : kClassMap)
    if (strcmp (entry.name, name) == 0)
      return entry.object_type;
  return nullptr;
}

namespace {

/* jansson's values for the conversion (see json2xmlconvert.h). */
class JanssonValue {
public:
  JanssonValue (const json_t * json = nullptr)
  : json_ (json)
  {
  }

  explicit operator bool () const
  {
    return json_ != nullptr;
  }
  JanssonValue operator[] (const char *key) const
  {
    return json_object_get (json_, key);
  }
  void members (const std::string_view * names, JanssonValue * values,
      size_t n) const
  {
    for (size_t i = 0; i < n; i++)
      values[i] = (*this)[names[i].data ()];
  }
  bool is_string () const
  {
    return json_is_string (json_);
  }
  const char *string () const
  {
    return json_string_value (json_);
  }
  bool is_number () const
  {
    return json_is_number (json_);
  }
  double number () const
  {
    return json_number_value (json_);
  }
  long long integer () const
  {
    return json_integer_value (json_);
  }
  size_t size () const
  {
    return json_array_size (json_);
  }

  /* The elements from index first while index differs from end, one step
   * of step at a time. */
  class Range {
  public:
    class Iterator {
    public:
      Iterator (const json_t * array, size_t index, size_t step)
      : array_ (array), index_ (index), step_ (step)
      {
      }
      JanssonValue operator* () const
      {
        return json_array_get (array_, index_);
      }
      Iterator & operator++ ()
      {
        index_ += step_;
        return *this;
      }
      bool operator!= (const Iterator & other) const
      {
        return index_ != other.index_;
      }
    private:
      const json_t *array_;
      size_t index_, step_;
    };

    Range (const json_t * array, size_t first, size_t end, size_t step)
    : array_ (array), first_ (first), end_ (end), step_ (step)
    {
    }
    Iterator begin () const
    {
      return {array_, first_, step_};
    }
    Iterator end () const
    {
      return {array_, end_, step_};
    }
  private:
    const json_t *array_;
    size_t first_, end_, step_;
  };

  Range elements () const
  {
    return {json_, 0, size (), 1};
  }
  /* From the last to the first; the index wraps below 0 to end. */
  Range reversed () const
  {
    return {json_, size () - 1, SIZE_MAX, SIZE_MAX};
  }

private:
  const json_t *json_;
};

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
    GError ** error, Json2XmlClassOutput class_output, const char **utc_time)
{
  json2xml_conversion::RecentClassWords recent;
  const json2xml_conversion::Settings settings {exclude_polygon, class_map,
    class_output, &recent};
  return json2xml_conversion::convert_document (out, JanssonValue {root},
      timestamp, sample_frame, settings, error, utc_time);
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
