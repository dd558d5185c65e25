/* The JSON converter element: construction, pads, properties, class-name map
 * and caps. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include "json/gstjson2xml.h"
#include "json/json2xml.h"
#include "testutil.h"

namespace {

using testutil::GLibLogCapture;

// The factory hands out a floating reference. Sinking it makes the caller the owner, so each test
// ends with its own gst_object_unref. Null comes back when the factory cannot make the element.
GstElement *
new_json2xml ()
{
  GstElement *element = gst_element_factory_make ("json2xml", nullptr);
  if (element)
    gst_object_ref_sink (element);
  return element;
}

/* The instance record, read without the type check: the type lives in the
 * plug-in module, which the tests do not link. */
GstJson2Xml *
record (GstElement * element)
{
  // The cast has no check at all, so it holds only for elements that new_json2xml made.
  return reinterpret_cast<GstJson2Xml *> (element);
}

TEST (Json2XmlElement, NewElementHasItsDefaultsAndActivePads)
{
  GstElement *element = new_json2xml ();
  ASSERT_NE (element, nullptr);
  // Both start as TRUE, the opposite of the expected default, so a get that wrote nothing would
  // fail the checks.
  gboolean exclude_polygon = TRUE, sample_frame = TRUE;
  g_object_get (element, "exclude-polygon", &exclude_polygon, "sample-frame",
      &sample_frame, nullptr);
  EXPECT_FALSE (exclude_polygon);
  EXPECT_FALSE (sample_frame);

  EXPECT_EQ (element->numpads, 2);
  for (const char *name : {"sink", "src"}) {
    GstPad *pad = gst_element_get_static_pad (element, name);
    ASSERT_NE (pad, nullptr) << name;
    // The element has not left the NULL state, so no state change can have activated the pads:
    // construction must have done it.
    EXPECT_TRUE (gst_pad_is_active (pad)) << name;
    // gst_element_get_static_pad returns a reference of its own, which has to be dropped for each
    // pad.
    gst_object_unref (pad);
  }
  gst_object_unref (element);
}

TEST (Json2XmlElement, PropertySpecifications)
{
  struct {
    const char *name, *nick, *blurb;
    guint id;
  } rows[] = {
    {"exclude-polygon", "exclude-polygon", "Whether to exlude polygons", 1},
    {"sample-frame", "Convert a sample frame",
        "Whether to convert a sample frame, if true it will remove "
          "<VideoAnalytics> tag", 2},
  };
  GstElement *element = new_json2xml ();
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    GParamSpec *pspec =
        g_object_class_find_property (G_OBJECT_GET_CLASS (element), row.name);
    ASSERT_NE (pspec, nullptr);
    EXPECT_EQ (pspec->param_id, row.id);
    EXPECT_EQ (pspec->value_type, G_TYPE_BOOLEAN);
    EXPECT_STREQ (g_param_spec_get_nick (pspec), row.nick);
    EXPECT_STREQ (g_param_spec_get_blurb (pspec), row.blurb);
    EXPECT_FALSE (G_PARAM_SPEC_BOOLEAN (pspec)->default_value);
    // G_PARAM_CONSTRUCT is in the mask but not in the expected value, so this also checks that the
    // property is not set during construction. Flags outside the mask are ignored.
    EXPECT_EQ (pspec->flags & (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
            G_PARAM_CONSTRUCT), static_cast<guint> (G_PARAM_READWRITE |
            G_PARAM_STATIC_STRINGS));
  }
  gst_object_unref (element);
}

TEST (Json2XmlElement, ClassOutputIsCompatibleOrCurrent)
{
  GstElement *element = new_json2xml ();
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS
      (element), "class-output");
  ASSERT_NE (pspec, nullptr);
  // The casts to the enum specification below rely on this, so the test stops here if it fails.
  ASSERT_TRUE (G_IS_PARAM_SPEC_ENUM (pspec));
  EXPECT_EQ (G_PARAM_SPEC_ENUM (pspec)->default_value,
      JSON2XML_CLASS_OUTPUT_COMPATIBLE);
  EXPECT_TRUE (pspec->flags & GST_PARAM_MUTABLE_PLAYING);
  GEnumClass *values = G_PARAM_SPEC_ENUM (pspec)->enum_class;
  EXPECT_EQ (values->n_values, 2u);
  EXPECT_EQ (g_enum_get_value_by_nick (values, "compatible")->value,
      JSON2XML_CLASS_OUTPUT_COMPATIBLE);
  EXPECT_EQ (g_enum_get_value_by_nick (values, "current")->value,
      JSON2XML_CLASS_OUTPUT_CURRENT);
  gst_object_unref (element);
}

TEST (Json2XmlElement, PropertiesAreIndependent)
{
  GstElement *element = new_json2xml ();
  gboolean exclude_polygon, sample_frame;

  g_object_set (element, "exclude-polygon", TRUE, nullptr);
  g_object_get (element, "exclude-polygon", &exclude_polygon, "sample-frame",
      &sample_frame, nullptr);
  EXPECT_TRUE (exclude_polygon);
  EXPECT_FALSE (sample_frame);

  // Both values are turned round in one call. With the first step this shows each property with
  // the other at the opposite value, which a shared field could not give.
  g_object_set (element, "exclude-polygon", FALSE, "sample-frame", TRUE,
      nullptr);
  g_object_get (element, "exclude-polygon", &exclude_polygon, "sample-frame",
      &sample_frame, nullptr);
  EXPECT_FALSE (exclude_polygon);
  EXPECT_TRUE (sample_frame);
  gst_object_unref (element);
}

// g_object_set finds a property by name and so cannot pass an id that none has. The test calls the
// class's own set_property and get_property instead, with a real specification and a foreign id.
TEST (Json2XmlElement, UnknownPropertyIdWarnsAndChangesNothing)
{
  const guint kUnknownId = 99;  /* no property has it */
  GstElement *element = new_json2xml ();
  g_object_set (element, "sample-frame", TRUE, nullptr);
  GObjectClass *klass = G_OBJECT_GET_CLASS (element);
  GParamSpec *pspec = g_object_class_find_property (klass, "sample-frame");
  GValue value = G_VALUE_INIT;
  // A fresh boolean value is FALSE, while sample-frame was just set to TRUE, so a stray store into
  // that field would show at the end.
  g_value_init (&value, G_TYPE_BOOLEAN);
  {
    // Each call gets a capture of its own, so each must log exactly one message, not two between
    // them.
    GLibLogCapture glib;
    klass->set_property (G_OBJECT (element), kUnknownId, &value, pspec);
    EXPECT_EQ (glib.messages ().size (), 1u);
  }
  {
    GLibLogCapture glib;
    klass->get_property (G_OBJECT (element), kUnknownId, &value, pspec);
    EXPECT_EQ (glib.messages ().size (), 1u);
  }
  EXPECT_FALSE (record (element)->exclude_polygon);
  EXPECT_TRUE (record (element)->sample_frame);
  g_value_unset (&value);
  gst_object_unref (element);
}

TEST (Json2XmlClassMap, TranslatesExactNamesOnly)
{
  struct {
    const char *name, *type;    /* null: not in the map */
  } rows[] = {
    {"Vehicle", "Vehical"}, {"Bus", "Vehical"}, {"Car", "Vehical"},
    {"Bicycle", "Vehical"}, {"Motorcycle", "Vehical"}, {"Bike", "Vehical"},
    {"Animal", "Animal"}, {"HumanFace", "Face"}, {"Human", "Human"},
    {"car", nullptr}, {"Car ", nullptr}, {"Face", nullptr}, {"Truck", nullptr},
    {"", nullptr},
  };
  GHashTable *map = json2xml_class_map_new ();
  // Nine rows below have a type, so with this size they are the whole map. The rows with null show
  // that case, a trailing space and the empty name all matter, and that a result such as Face is
  // not itself a key.
  EXPECT_EQ (g_hash_table_size (map), 9u);
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    auto type = static_cast<const char *> (g_hash_table_lookup (map, row.name));
    if (row.type)
      EXPECT_STREQ (type, row.type);
    else
      EXPECT_EQ (type, nullptr);
  }
  g_hash_table_destroy (map);
}

TEST (Json2XmlClassMap, EachElementOwnsItsMap)
{
  GstElement *first = new_json2xml ();
  GstElement *second = new_json2xml ();
  GHashTable *first_map = record (first)->class_map;
  ASSERT_NE (first_map, nullptr);
  EXPECT_NE (first_map, record (second)->class_map);
  EXPECT_STREQ (static_cast<const char *> (g_hash_table_lookup (first_map,
              "HumanFace")), "Face");

  /* The map dies with its element: a reference taken now outlives it. */
  g_hash_table_ref (first_map);
  gst_object_unref (first);
  // Destroying a hash table empties it even while others hold references. A mere unref by the
  // element would have left the entries in place, because the test still has its own reference.
  EXPECT_EQ (g_hash_table_size (first_map), 0u);
  g_hash_table_unref (first_map);
  gst_object_unref (second);
}

TEST (Json2XmlErrorDomain, QuarkAndCodes)
{
  EXPECT_STREQ (g_quark_to_string (JSON2XML_PARSE_ERROR),
      "json2xml_parse_error");
  EXPECT_EQ (json2xml_parse_error_quark (), JSON2XML_PARSE_ERROR);
  // The numeric values are fixed here because an error carries its code as a plain integer.
  EXPECT_EQ (JSON2XML_PARSE_ERROR_MISSING_FIELD, 0);
  EXPECT_EQ (JSON2XML_PARSE_ERROR_INVALID_FIELD, 1);
}

TEST (Json2XmlCaps, AnnouncesTheOnvifTypeDownstream)
{
  testutil::expect_announces_onvif_caps ("json2xml", "application/json");
}

}  // namespace
