/* The scene encoder element: construction, pads, properties and caps. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::GLibLogCapture;
using testutil::GstLogCapture;

// Gives each test its own element, outside any pipeline, so property changes cannot leak between
// tests.
class VavudizoElement : public::testing::Test {
protected:
  void SetUp () override
  {
    element = gst_element_factory_make ("vavudizo", nullptr);
    // A fatal failure here keeps the test body from running, so the tests can use the element
    // without checking it again.
    ASSERT_NE (element, nullptr);
    // The factory returns a floating reference. Sinking it makes the fixture the owner, so the
    // release in TearDown is balanced.
    gst_object_ref_sink (element);
  }
  void TearDown () override
  {
    // TearDown also runs after a failed SetUp; this call accepts a null element and resets the
    // pointer after releasing it.
    gst_clear_object (&element);
  }

  GstElement *element = nullptr;
};

// Reads an enum property through a GValue of the type named in its own spec, so the test needs no
// header for the element's enums. The property has to exist, since the spec is used unchecked.
std::string
enum_nick (GstElement * element, const char *property)
{
  GValue value = G_VALUE_INIT;
  GParamSpec *pspec =
      g_object_class_find_property (G_OBJECT_GET_CLASS (element), property);
  g_value_init (&value, pspec->value_type);
  g_object_get_property (G_OBJECT (element), property, &value);
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (pspec->value_type));
  // The nick is copied into a std::string while the class reference is still held, so the result
  // does not depend on the class afterwards.
  std::string nick = g_enum_get_value (klass, g_value_get_enum (&value))->value_nick;
  g_type_class_unref (klass);
  g_value_unset (&value);
  return nick;
}

TEST_F (VavudizoElement, NewElementHasItsDefaultsAndActivePads)
{
  // Each variable starts at something other than the expected default, so a read that left it
  // untouched would fail.
  gboolean ptz = TRUE, polygon = TRUE;
  gint channel = 0;
  guint rotation = 1;
  g_object_get (element, "ptz", &ptz, "polygon", &polygon, "channel",
      &channel, "rotation", &rotation, nullptr);
  EXPECT_FALSE (ptz);
  EXPECT_FALSE (polygon);
  EXPECT_EQ (channel, 1);
  EXPECT_EQ (rotation, 0u);
  EXPECT_EQ (enum_nick (element, "pan-tilt-space"), "pantilt-space-generic");
  EXPECT_EQ (enum_nick (element, "zoom-space"), "zoom-space-generic");

  EXPECT_EQ (element->numpads, 2);
  for (const char *name : {"sink", "src"}) {
    GstPad *pad = gst_element_get_static_pad (element, name);
    ASSERT_NE (pad, nullptr) << name;
    // No state change has been requested, so the pads have to be active from construction on.
    EXPECT_TRUE (gst_pad_is_active (pad)) << name;
    // gst_element_get_static_pad returns a new reference, which is dropped here.
    gst_object_unref (pad);
  }
}

// One expected property. The limits are compared for the int and uint properties only; for
// booleans and enums just the default counts.
struct PropertyRow {
  const char *name;
  const char *nick;
  const char *blurb;
  GType value_type;             /* G_TYPE_ENUM stands for the element's enums */
  guint flags;
  gint64 minimum, maximum, default_value;
};

// The flag sets differ on purpose: most properties are expected without the static-strings flags,
// and one is expected to be writable but not readable.
const guint kRw = G_PARAM_READWRITE;
const guint kRwStatic = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
const guint kWStatic = G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS;

// The row order matters, because the test numbers the property ids from 1 in this order. A new
// property belongs at the position of its id.
const PropertyRow kProperties[] = {
  {"ptz", "PTZ", "Whether the camera has a loaded PTZ driver or not.",
      G_TYPE_BOOLEAN, kRw, 0, 1, 0},
  {"polygon", "Use polygons", "Whether output should contain polygons or not",
      G_TYPE_BOOLEAN, kRw, 0, 1, 0},
  {"pan-tilt-space", "Pan Tilt Space", "Pan Tilt Space", G_TYPE_ENUM, kRw, 0,
      2, 0},
  {"zoom-space", "Zoom Space", "Zoom Space", G_TYPE_ENUM, kRw, 0, 2, 0},
  {"channel", "Status cache PTZ channel", "Status cache PTZ channel to read",
      G_TYPE_INT, kRw, 1, G_MAXINT, 1},
  {"ptz-move-capabilities", "PTZ move capabilities",
      "Bit mask of ptz move capabilities.", G_TYPE_UINT, kWStatic, 0,
      G_MAXUINT, 0},
  {"rotation", "Rotation to apply to coordinates",
      "Rotation to apply to coordinates.", G_TYPE_UINT, kRwStatic, 0, 270, 0},
};

TEST_F (VavudizoElement, PropertySpecifications)
{
  guint n_properties;
  GParamSpec **all = g_object_class_list_properties (G_OBJECT_GET_CLASS
      (element), &n_properties);
  // Only the array belongs to the caller; the specs in it stay with the class.
  g_free (all);
  /* name and parent come from GstObject; timestamp-mode and max-errors are
   * the stream helper's (test_converterstream) */
  EXPECT_EQ (n_properties, G_N_ELEMENTS (kProperties) + 2 + 2);

  guint id = 1;
  for (const auto & row : kProperties) {
    SCOPED_TRACE (row.name);
    GParamSpec *pspec =
        g_object_class_find_property (G_OBJECT_GET_CLASS (element), row.name);
    ASSERT_NE (pspec, nullptr);
    EXPECT_EQ (pspec->param_id, id++);
    EXPECT_STREQ (g_param_spec_get_nick (pspec), row.nick);
    EXPECT_STREQ (g_param_spec_get_blurb (pspec), row.blurb);
    // The mask leaves out other flags that a spec may carry, so only access and string ownership
    // are compared.
    EXPECT_EQ (pspec->flags & (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS),
        row.flags);
    // The spec's real value type is the element's own enum, so the table's marker selects this
    // branch instead of being compared with it.
    if (row.value_type == G_TYPE_ENUM) {
      auto param = G_PARAM_SPEC_ENUM (pspec);
      EXPECT_EQ (param->enum_class->n_values, 3u);
      EXPECT_EQ (param->default_value, row.default_value);
    } else if (row.value_type == G_TYPE_BOOLEAN) {
      EXPECT_EQ (pspec->value_type, G_TYPE_BOOLEAN);
      EXPECT_EQ (G_PARAM_SPEC_BOOLEAN (pspec)->default_value,
          row.default_value);
    } else if (row.value_type == G_TYPE_INT) {
      auto param = G_PARAM_SPEC_INT (pspec);
      EXPECT_EQ (param->minimum, row.minimum);
      EXPECT_EQ (param->maximum, row.maximum);
      EXPECT_EQ (param->default_value, row.default_value);
    } else {
      auto param = G_PARAM_SPEC_UINT (pspec);
      EXPECT_EQ (param->minimum, row.minimum);
      EXPECT_EQ (param->maximum, row.maximum);
      EXPECT_EQ (param->default_value, row.default_value);
    }
  }
}

struct EnumRow {
  const char *type_name;
  const char *names[3];
  const char *nicks[3];
};

// The position in each list is the numeric value: index 2 of the zoom list is the digital space,
// value 2.
const EnumRow kEnums[] = {
  {"VavudizoPanTiltSpace", {"VAVUDIZO_PANTILT_SPACE_GENERIC",
              "VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES",
          "VAVUDIZO_PANTILT_SPACE_DIGITAL"}, {"pantilt-space-generic",
              "pantilt-space-spherical-degrees", "pantilt-space-digital"}},
  {"VavudizoZoomSpace", {"VAVUDIZO_ZOOM_SPACE_GENERIC",
              "VAVUDIZO_ZOOM_SPACE_MILLIMETER", "VAVUDIZO_ZOOM_SPACE_DIGITAL"},
      {"zoom-space-generic", "zoom-space-millimeter", "zoom-space-digital"}},
};

TEST_F (VavudizoElement, EnumTypesWithTheirValueNamesAndNicks)
{
  for (const auto & row : kEnums) {
    SCOPED_TRACE (row.type_name);
    // The lookup finds only registered types. The fixture has already created an element, which
    // registers them; without that the result would be 0 and the assertion below would stop the
    // test.
    GType type = g_type_from_name (row.type_name);
    ASSERT_TRUE (G_TYPE_IS_ENUM (type));
    GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (type));
    ASSERT_EQ (klass->n_values, 3u);
    for (gint v = 0; v < 3; v++) {
      // Looking up by number, together with the count of three, shows that the values are exactly
      // 0, 1 and 2.
      GEnumValue *value = g_enum_get_value (klass, v);
      ASSERT_NE (value, nullptr);
      EXPECT_STREQ (value->value_name, row.names[v]);
      EXPECT_STREQ (value->value_nick, row.nicks[v]);
    }
    g_type_class_unref (klass);
  }
}

TEST_F (VavudizoElement, PtzIsRefusedWithAWarning)
{
  const std::string refusal =
      "tried to activate PTZ on a device without PTZ support";
  GstLogCapture log;
  // Switching PTZ off is no activation, so it must pass without a warning.
  g_object_set (element, "ptz", FALSE, nullptr);
  EXPECT_TRUE (log.messages ("vavudizo", GST_LEVEL_WARNING).empty ());

  g_object_set (element, "ptz", TRUE, nullptr);
  EXPECT_TRUE (log.contains ("vavudizo", GST_LEVEL_WARNING, refusal));
  // Starts as TRUE so that the check proves the element reported FALSE.
  gboolean ptz = TRUE;
  g_object_get (element, "ptz", &ptz, nullptr);
  EXPECT_FALSE (ptz);
}

TEST_F (VavudizoElement, RotationOtherThanAQuarterTurnIsKeptWithAWarning)
{
  // One element goes through the rows in turn. Zero comes after 270, so it is a real change back,
  // and the warned values lie within the property's range of 0 to 270, so GObject lets them
  // through to the element.
  struct {
    guint rotation;
    bool warned;
  } rows[] = { {90, false}, {180, false}, {270, false}, {0, false},
  {45, true}, {1, true}, {269, true}
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.rotation);
    // A new capture for each row keeps the count of warnings to that row.
    GstLogCapture log;
    g_object_set (element, "rotation", row.rotation, nullptr);
    guint rotation = G_MAXUINT;
    g_object_get (element, "rotation", &rotation, nullptr);
    // The value is kept even when it draws a warning; the encoder then treats it as no turn at
    // all.
    EXPECT_EQ (rotation, row.rotation);

    auto warnings = log.messages ("vavudizo", GST_LEVEL_WARNING);
    if (!row.warned) {
      EXPECT_TRUE (warnings.empty ());
      continue;
    }
    ASSERT_EQ (warnings.size (), 1u);
    EXPECT_EQ (warnings[0], "rotation not valid: " +
        std::to_string (row.rotation));
    EXPECT_EQ (log.lines ()[0].object, G_OBJECT (element));
  }
}

TEST_F (VavudizoElement, OutOfRangeValuesAreRefusedByGObject)
{
  // These are valid values that differ from the defaults 0 and 1 and from the nearest limits 270
  // and 1. A refused set that reset or clamped the property would therefore be noticed.
  g_object_set (element, "rotation", 90u, "channel", 7, nullptr);
  {
    GLibLogCapture glib;
    g_object_set (element, "rotation", 300u, nullptr);
    g_object_set (element, "channel", 0, nullptr);
    EXPECT_EQ (glib.messages ().size (), 2u);
  }
  guint rotation;
  gint channel;
  g_object_get (element, "rotation", &rotation, "channel", &channel, nullptr);
  EXPECT_EQ (rotation, 90u);
  EXPECT_EQ (channel, 7);
}

TEST_F (VavudizoElement, PtzMoveCapabilitiesIsWriteOnly)
{
  GLibLogCapture glib;
  // The masks include the lowest, the highest and a lone top bit, so the full unsigned range has
  // to be accepted without a message.
  for (guint mask : {0u, 1u, 0x80000000u, G_MAXUINT})
    g_object_set (element, "ptz-move-capabilities", mask, nullptr);
  EXPECT_TRUE (glib.messages ().empty ());

  guint mask = 0;
  g_object_get (element, "ptz-move-capabilities", &mask, nullptr);
  // Asserting the count first keeps the access to the first message valid.
  ASSERT_EQ (glib.messages ().size (), 1u);
  EXPECT_NE (glib.messages ()[0].message.find ("not readable"),
      std::string::npos) << glib.messages ()[0].message;
}

TEST_F (VavudizoElement, SettableInAnyState)
{
  // The properties are set after the change to PAUSED, so they must not depend on the element
  // being in NULL.
  gst_element_set_state (element, GST_STATE_PAUSED);
  g_object_set (element, "polygon", TRUE, "pan-tilt-space", 2, "zoom-space",
      1, "channel", 2, nullptr);
  gboolean polygon;
  gint channel;
  g_object_get (element, "polygon", &polygon, "channel", &channel, nullptr);
  EXPECT_TRUE (polygon);
  EXPECT_EQ (channel, 2);
  EXPECT_EQ (enum_nick (element, "pan-tilt-space"), "pantilt-space-digital");
  EXPECT_EQ (enum_nick (element, "zoom-space"), "zoom-space-millimeter");
  // GStreamer expects an element to be back in NULL before its last reference goes, which happens
  // in TearDown.
  gst_element_set_state (element, GST_STATE_NULL);
}

// The helper is given the factory name, so this test does without the fixture and its element.
TEST (VavudizoCaps, AnnouncesTheOnvifTypeDownstream)
{
  testutil::expect_announces_onvif_caps ("vavudizo",
      "application/vnd.zodidi.scene, bounding-box=(boolean)true, "
      "polygon=(boolean)true, velocity=(boolean)false");
}

}  // namespace
