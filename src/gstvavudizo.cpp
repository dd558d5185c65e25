/* The scene encoder element: one ONVIF document per scene buffer. */
#include "gstvavudizo.h"

#include <cstring>
#include <vector>

#include "diduzu.h"
#include "converterstream.h"
#include "roreva.h"
#include "veveza.h"
#include "xmltext.h"

// GST_CAT_DEFAULT below points at this category, so GST_DEBUG, GST_ERROR and the other logging
// macros in the element write to it without naming it.
GST_DEBUG_CATEGORY_STATIC (gst_vavudizo_debug);
#define GST_CAT_DEFAULT gst_vavudizo_debug

enum
{
  // GObject reserves property id 0, so the real ids start at 1. Each id needs its case in both the
  // setter and the getter, which otherwise fall through to the invalid-property warning.
  PROP_0,
  PROP_PTZ,
  PROP_POLYGON,
  PROP_PAN_TILT_SPACE,
  PROP_ZOOM_SPACE,
  PROP_CHANNEL,
  PROP_PTZ_MOVE_CAPABILITIES,
  PROP_ROTATION,
  PROP_TIMESTAMP_MODE,
};

// These defaults serve twice: class_init puts them in the param specs and init copies them into
// the instance. Using one macro in both places keeps the advertised default and the starting value
// equal.
#define DEFAULT_PTZ FALSE
#define DEFAULT_POLYGON FALSE
#define DEFAULT_PAN_TILT_SPACE VAVUDIZO_PANTILT_SPACE_GENERIC
#define DEFAULT_ZOOM_SPACE VAVUDIZO_ZOOM_SPACE_GENERIC
#define DEFAULT_CHANNEL 1
#define DEFAULT_PTZ_MOVE_CAPABILITIES 0
#define DEFAULT_ROTATION 0

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/vnd.zodidi.scene, "
        "bounding-box = (boolean) { true, false }, "
        "polygon = (boolean) { true, false }, "
        "velocity = (boolean) { true, false };"));

// The caps hold one structure with one fixed encoding, so they are fixed.
// gst_vavudizo_encode_scene relies on that when it hands them to the allocation query as they are.
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata-analytics+xml,  "
        "encoding=(string) \"UTF-8\""));

// Registers the enum type on the first call and returns the same GType afterwards.
// g_once_init_enter lets one thread register while others wait, since registering a second type
// under the same name would fail.
GType
gst_vavudizo_pan_tilt_space_get_type (void)
{
  static GType type = 0;
  // GObject keeps a pointer to this array instead of copying it, so it must be static. The
  // all-zero entry marks its end and has to stay last.
  static const GEnumValue values[] = {
    {VAVUDIZO_PANTILT_SPACE_GENERIC, "VAVUDIZO_PANTILT_SPACE_GENERIC",
        "pantilt-space-generic"},
    {VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES,
        "VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES",
        "pantilt-space-spherical-degrees"},
    {VAVUDIZO_PANTILT_SPACE_DIGITAL, "VAVUDIZO_PANTILT_SPACE_DIGITAL",
        "pantilt-space-digital"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("VavudizoPanTiltSpace", values));
  return type;
}

// Works as the pan-tilt getter does: one registration guarded by g_once_init_enter, a static value
// table and a closing zero entry. The third string of an entry is the nick that gst-launch
// accepts.
GType
gst_vavudizo_zoom_space_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {VAVUDIZO_ZOOM_SPACE_GENERIC, "VAVUDIZO_ZOOM_SPACE_GENERIC",
        "zoom-space-generic"},
    {VAVUDIZO_ZOOM_SPACE_MILLIMETER, "VAVUDIZO_ZOOM_SPACE_MILLIMETER",
        "zoom-space-millimeter"},
    {VAVUDIZO_ZOOM_SPACE_DIGITAL, "VAVUDIZO_ZOOM_SPACE_DIGITAL",
        "zoom-space-digital"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("VavudizoZoomSpace", values));
  return type;
}

// G_DEFINE_TYPE_WITH_CODE generates gst_vavudizo_parent_class; this alias lets dispose and
// change_state chain up through the shorter name. It must stand before the macro below.
#define gst_vavudizo_parent_class parent_class
// The extra code runs while the type is being registered, so the debug category exists before
// class_init or any instance can log.
G_DEFINE_TYPE_WITH_CODE (GstVavudizo, gst_vavudizo, GST_TYPE_ELEMENT,
    GST_DEBUG_CATEGORY_INIT (gst_vavudizo_debug, "vavudizo", 0,
        "Scene to ONVIF XML"));

static void gst_vavudizo_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_vavudizo_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static void gst_vavudizo_dispose (GObject * object);
static GstStateChangeReturn gst_vavudizo_change_state (GstElement * element,
    GstStateChange transition);
static GstFlowReturn gst_vavudizo_chain (GstPad * pad, GstObject * parent,
    GstBuffer * buffer);

static void
gst_vavudizo_class_init (GstVavudizoClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_set_static_metadata (element_class,
      "Scene to XML Encoder", "Encoder/Scene",
      "Encode scene descriptions to XML",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gobject_class->dispose = GST_DEBUG_FUNCPTR (gst_vavudizo_dispose);
  gobject_class->get_property = GST_DEBUG_FUNCPTR (gst_vavudizo_get_property);
  gobject_class->set_property = GST_DEBUG_FUNCPTR (gst_vavudizo_set_property);

  // The specs made with these flags have their strings copied by GObject. Those that add
  // G_PARAM_STATIC_STRINGS keep the pointers instead, so their texts must remain string literals.
  auto rw = static_cast<GParamFlags> (G_PARAM_READWRITE);
  g_object_class_install_property (gobject_class, PROP_PTZ,
      g_param_spec_boolean ("ptz", "PTZ",
          "Whether the camera has a loaded PTZ driver or not.", DEFAULT_PTZ,
          rw));
  g_object_class_install_property (gobject_class, PROP_POLYGON,
      g_param_spec_boolean ("polygon", "Use polygons",
          "Whether output should contain polygons or not", DEFAULT_POLYGON,
          rw));
  g_object_class_install_property (gobject_class, PROP_PAN_TILT_SPACE,
      g_param_spec_enum ("pan-tilt-space", "Pan Tilt Space", "Pan Tilt Space",
          gst_vavudizo_pan_tilt_space_get_type (), DEFAULT_PAN_TILT_SPACE,
          rw));
  g_object_class_install_property (gobject_class, PROP_ZOOM_SPACE,
      g_param_spec_enum ("zoom-space", "Zoom Space", "Zoom Space",
          gst_vavudizo_zoom_space_get_type (), DEFAULT_ZOOM_SPACE, rw));
  // GObject checks a value against the range before it calls the setter: a channel of 0 is refused
  // with a warning, and gst_vavudizo_set_property has no range check of its own to make.
  g_object_class_install_property (gobject_class, PROP_CHANNEL,
      g_param_spec_int ("channel", "Status cache PTZ channel",
          "Status cache PTZ channel to read", 1, G_MAXINT, DEFAULT_CHANNEL,
          rw));
  // Writable but not readable, so g_object_get on this property is refused with a warning.
  g_object_class_install_property (gobject_class, PROP_PTZ_MOVE_CAPABILITIES,
      g_param_spec_uint ("ptz-move-capabilities", "PTZ move capabilities",
          "Bit mask of ptz move capabilities.", 0, G_MAXUINT,
          DEFAULT_PTZ_MOVE_CAPABILITIES,
          static_cast<GParamFlags> (G_PARAM_WRITABLE |
              G_PARAM_STATIC_STRINGS)));
  // The range alone does not ensure a quarter turn: 360 is refused by GObject, while 45 passes and
  // reaches the setter, which warns about it.
  g_object_class_install_property (gobject_class, PROP_ROTATION,
      g_param_spec_uint ("rotation", "Rotation to apply to coordinates",
          "Rotation to apply to coordinates.", 0, 270, DEFAULT_ROTATION,
          static_cast<GParamFlags> (G_PARAM_READWRITE |
              G_PARAM_STATIC_STRINGS)));

  // The stream helper installs the spec of this property, but its value is stored and read back by
  // the setter and getter here, in self->stream.
  converter_stream_install_timestamp_mode (gobject_class, PROP_TIMESTAMP_MODE);

  element_class->change_state = GST_DEBUG_FUNCPTR (gst_vavudizo_change_state);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);

  // Marks the enum types as part of the plugin's interface, so that GStreamer's documentation
  // tools list them with their values.
  gst_type_mark_as_plugin_api (gst_vavudizo_pan_tilt_space_get_type (),
      static_cast<GstPluginAPIFlags> (0));
  gst_type_mark_as_plugin_api (gst_vavudizo_zoom_space_get_type (),
      static_cast<GstPluginAPIFlags> (0));
}

static void
gst_vavudizo_init (GstVavudizo * self)
{
  GST_DEBUG ("creating sink pad");
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  // Set before the pad is added to the element, so that the pad is never reachable from outside
  // without its chain function.
  gst_pad_set_chain_function (self->sinkpad,
      GST_DEBUG_FUNCPTR (gst_vavudizo_chain));
  // The element takes ownership of the pad here. self->sinkpad, like self->srcpad, is then a
  // borrowed pointer, which is why dispose releases neither.
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  GST_DEBUG ("creating src pad");
  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  // Takes both pads, so it has to come after both have been created.
  converter_stream_init (&self->stream, self->sinkpad, self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);

  GST_DEBUG ("setting src and sink pads active");
  gst_pad_set_active (self->sinkpad, TRUE);
  gst_pad_set_active (self->srcpad, TRUE);

  // The specs carry no G_PARAM_CONSTRUCT flag, so GObject does not apply their defaults to a new
  // instance. Each field has to be given its starting value here.
  self->ptz = DEFAULT_PTZ;
  self->polygon = DEFAULT_POLYGON;
  self->pan_tilt_space = DEFAULT_PAN_TILT_SPACE;
  self->zoom_space = DEFAULT_ZOOM_SPACE;
  self->channel = DEFAULT_CHANNEL;
  self->ptz_move_capabilities = DEFAULT_PTZ_MOVE_CAPABILITIES;
  self->rotation = DEFAULT_ROTATION;
  // NULL means that downstream has not been asked yet; gst_vavudizo_fetch_allocator tests for it
  // and fills both this field and the parameters.
  self->allocator = NULL;
  gst_allocation_params_init (&self->allocation_params);
}

// Accepts the four angles that gst_vavudizo_rotate and turn_box handle, 0 being their default
// branch. The three must agree: an angle added to one needs adding to the others.
static gboolean
is_quarter_turn (guint rotation)
{
  return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

static void
gst_vavudizo_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  // The application may set properties while the streaming thread encodes. append_all_objects
  // takes the same lock to read polygon and rotation, so a change lands between two frames, not
  // within one.
  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_PTZ:
      /* There is no PTZ driver to talk to: the property stays FALSE. */
      if (g_value_get_boolean (value))
        GST_WARNING ("tried to activate PTZ on a device without PTZ support");
      break;
    case PROP_POLYGON:
      self->polygon = g_value_get_boolean (value);
      break;
    case PROP_PAN_TILT_SPACE:
      self->pan_tilt_space = g_value_get_enum (value);
      break;
    case PROP_ZOOM_SPACE:
      self->zoom_space = g_value_get_enum (value);
      break;
    case PROP_CHANNEL:
      self->channel = g_value_get_int (value);
      break;
    case PROP_PTZ_MOVE_CAPABILITIES:
      self->ptz_move_capabilities = g_value_get_uint (value);
      break;
    case PROP_ROTATION:
      /* Kept even when invalid; the writers then apply no rotation. */
      self->rotation = g_value_get_uint (value);
      if (!is_quarter_turn (self->rotation))
        GST_WARNING_OBJECT (self, "rotation not valid: %d",
            static_cast<gint> (self->rotation));
      break;
    case PROP_TIMESTAMP_MODE:
      // Stored atomically in addition to the lock, since the value belongs to the stream helper's
      // state; code that reads it atomically without the object lock still gets a whole value.
      g_atomic_int_set (&self->stream.timestamp_mode, g_value_get_enum (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_vavudizo_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_PTZ:
      g_value_set_boolean (value, self->ptz);
      break;
    case PROP_POLYGON:
      g_value_set_boolean (value, self->polygon);
      break;
    case PROP_PAN_TILT_SPACE:
      g_value_set_enum (value, self->pan_tilt_space);
      break;
    case PROP_ZOOM_SPACE:
      g_value_set_enum (value, self->zoom_space);
      break;
    case PROP_CHANNEL:
      g_value_set_int (value, self->channel);
      break;
    case PROP_PTZ_MOVE_CAPABILITIES:
      g_value_set_uint (value, self->ptz_move_capabilities);
      break;
    case PROP_ROTATION:
      g_value_set_uint (value, self->rotation);
      break;
    case PROP_TIMESTAMP_MODE:
      g_value_set_enum (value, g_atomic_int_get (&self->stream.timestamp_mode));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static GstStateChangeReturn
gst_vavudizo_change_state (GstElement * element, GstStateChange transition)
{
  // Nothing of the element's own is reset on a transition. In particular the allocator outlives a
  // stop and restart, and is released only in dispose.
  return GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
}

static void
gst_vavudizo_dispose (GObject * object)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  // GObject may run dispose more than once. gst_clear_object drops the reference and sets the
  // field to NULL, so a second run finds nothing to release.
  gst_clear_object (&self->allocator);
  G_OBJECT_CLASS (parent_class)->dispose (object);
}

/* Frame time stamp */

gchar *
gst_vavudizo_format_utc_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us)
{
  /* The difference wraps like the clock does; negative means the past. */
  gint64 distance_us = static_cast<gint64> (scene_timestamp - clock_reading)
      / 1000;
  // Example: a scene stamped 5 s, a clock reading of 7 s and a wall clock of 10000000 us give a
  // distance of -2000000 us and a scene time of 8000000 us, written as 1970-01-01T00:00:08Z.
  // Fractions of a microsecond are cut towards zero.
  gint64 scene_us;
  // The builtin returns true when the 64-bit sum does not fit. Plain signed overflow would be
  // undefined behaviour, so the sum is not computed first and tested afterwards.
  if (__builtin_add_overflow (wall_clock_us, distance_us, &scene_us))
    return NULL;

  // g_date_time_new_from_unix_utc counts whole seconds. Adding the microseconds to the epoch keeps
  // the fraction, and g_date_time_add returns NULL when the result falls outside the years 1 to
  // 9999.
  GDateTime *epoch = g_date_time_new_from_unix_utc (0);
  GDateTime *time = g_date_time_add (epoch, scene_us);
  g_date_time_unref (epoch);
  if (time == NULL)
    return NULL;
  /* "Z", and ".%06d" before it only when the microseconds are not zero. */
  gchar *text = g_date_time_format_iso8601 (time);
  g_date_time_unref (time);
  return text;
}

/* The scene's UTC time: the scene timestamp is on the system clock's internal
 * time base, so its distance from that clock's present reading is applied to
 * the present wall-clock time. */
static gchar *
gst_vavudizo_get_utc_time (GstVavudizo * self, const roreva_scene * scene)
{
  // The clock is read here and the wall clock only at the end, and whatever time passes between
  // them goes into the result: a gap of 50 us makes the frame 50 us late. Slow work should stay
  // out of the space between.
  GstClock *clock = gst_system_clock_obtain ();
  // The internal time is the raw reading, without the calibration that gst_clock_get_time applies,
  // so it can be compared with the scene's timestamp directly.
  GstClockTime clock_reading = gst_clock_get_internal_time (clock);
  gst_object_unref (clock);

  const void *value = NULL;
  int result = roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &value);
  // A timestamp of zero counts as missing, just as an absent property does. The pointer is tested
  // before it is read, so the order of the conditions matters.
  if (result <= 0 || value == NULL
      || *static_cast<const guint64 *> (value) == 0) {
    GST_ELEMENT_ERROR (self, STREAM, WRONG_TYPE, (NULL),
        ("got scene without a timestamp"));
    return NULL;
  }
  guint64 scene_timestamp = *static_cast<const guint64 *> (value);

  gchar *text = gst_vavudizo_format_utc_time (scene_timestamp, clock_reading,
      g_get_real_time ());
  if (text == NULL)
    GST_ELEMENT_ERROR (self, STREAM, WRONG_TYPE, (NULL),
        ("scene timestamp lies outside the range of UTC time"));
  return text;
}

/* Objects */

/* Turns a coordinate pair by a quarter turn clockwise per 90 degrees (y
 * grows upwards); any other rotation leaves it. Negation flips the sign alone,
 * so a zero may become a negative zero. */
static void
gst_vavudizo_rotate (guint rotation, double *x, double *y)
{
  // Both old values are saved because *x is overwritten before *y is computed. Example: (1, 0)
  // turned by 90 becomes (0, -1), so what pointed right points down.
  const double old_x = *x, old_y = *y;
  switch (rotation) {
    case 90:
      *x = old_y;
      *y = -old_x;
      break;
    case 180:
      *x = -old_x;
      *y = -old_y;
      break;
    case 270:
      *x = -old_y;
      *y = old_x;
      break;
    default:
      break;
  }
}

namespace {

/* What one frame's objects are written with, read once per scene. */
struct ObjectSettings
{
  double scale;                 /* fixed-point to double */
  // Decides the source of the centre of gravity as well: append_box writes it when this is unset,
  // append_polygon when it is set, so an object gets exactly one.
  gboolean polygon;
  // In degrees, and possibly not a quarter turn; gst_vavudizo_rotate and turn_box then both take
  // their default branch and leave the coordinates alone.
  guint rotation;
};

/* A box after the rotation: left and bottom edges, extents along x and y. */
struct TurnedBox
{
  // At 90 and 270 degrees the extents have changed places: extent_x is then the original height.
  double left, bottom, extent_x, extent_y;
};

// Only one corner is turned, and after a turn it need not be the lower left one any more. Each
// case therefore moves back by the side that now lies to the left of or below that corner.
TurnedBox
turn_box (const roreva_box & box, const ObjectSettings & settings)
{
  double x = box.x * settings.scale, y = box.y * settings.scale;
  const double width = box.width * settings.scale;
  const double height = box.height * settings.scale;
  gst_vavudizo_rotate (settings.rotation, &x, &y);
  switch (settings.rotation) {
    // Example: corner (0.25, 0.5), width 0.25 and height 0.125. The corner turns to (0.5, -0.25)
    // and the old width now extends downwards from it, so left is 0.5, bottom is -0.5, and the
    // extents are 0.125 by 0.25.
    case 90:
      return {x, y - width, height, width};
    case 180:
      return {x - width, y - height, width, height};
    case 270:
      return {x - height, y, height, width};
    default:
      return {x, y, width, height};
  }
}

/* "<name x=... y=... />" for a fixed-point point, scaled and turned. */
void
append_point (GString * out, const char *name, gint16 fixed_x, gint16 fixed_y,
    const ObjectSettings & settings)
{
  double x = fixed_x * settings.scale, y = fixed_y * settings.scale;
  gst_vavudizo_rotate (settings.rotation, &x, &y);
  xmltext::append_all (out, "<", name, " x=\"", xmltext::Fixed {x},
      "\" y=\"", xmltext::Fixed {y}, "\" />");
}

/* The bounding box, then its centre as the centre of gravity unless the
 * polygon gives it. */
void
append_box (GString * out, const roreva_box & box,
    const ObjectSettings & settings)
{
  const TurnedBox turned = turn_box (box, settings);
  /* Sums rather than the turned far corner, which can differ in the last bit
   * and in the sign of zero. */
  const double right = turned.left + turned.extent_x;
  const double top = turned.bottom + turned.extent_y;
  xmltext::append_all (out, "<tt:BoundingBox bottom=\"",
      xmltext::Fixed {turned.bottom}, "\" top=\"", xmltext::Fixed {top},
      "\" right=\"", xmltext::Fixed {right}, "\" left=\"",
      xmltext::Fixed {turned.left}, "\" />");
  if (settings.polygon)
    return;
  // With left 0.5, bottom -0.5 and extents 0.125 by 0.25 the centre is (0.5625, -0.375), the same
  // point as the original centre (0.375, 0.5625) turned by 90 degrees.
  const double centre_x = turned.extent_x * 0.5 + turned.left;
  const double centre_y = turned.extent_y * 0.5 + turned.bottom;
  xmltext::append_all (out, "<tt:CenterOfGravity x=\"",
      xmltext::Fixed {centre_x}, "\" y=\"", xmltext::Fixed {centre_y},
      "\" />");
}

/* The outline's points; null when the object has none. */
const roreva_point *
object_polygon (const roreva_object * object, int *n)
{
  const void *points = NULL;
  *n = roreva_get_obj_prop (object, ROREVA_OBJ_PROP_POLYGON, &points);
  // A count of zero or less and a null pointer both come back as null, so a caller that gets
  // points may take *n as at least 1.
  return *n > 0 && points ? static_cast<const roreva_point *> (points) : NULL;
}

/* The polygon's centroid as the centre of gravity, then the polygon.
 * Returns the failure's debug text, or null. */
const char *
append_polygon (GString * out, const roreva_object * object,
    const ObjectSettings & settings)
{
  int n;
  const roreva_point *points = object_polygon (object, &n);
  if (points == NULL)
    return "got scene without a polygon";

  // The points are copied because tv_centroid_p works on its own point type. The size is positive
  // here, as object_polygon returned points.
  std::vector<tv_point> outline (n);
  for (int i = 0; i < n; i++)
    outline[i] = tv_point {points[i].x, points[i].y};
  tv_point centroid;
  if (tv_centroid_p (&centroid, outline.data (), n) != 0)
    return "failed to compute polygon centroid";
  // The centroid is computed from the unscaled, unturned points, so it goes through append_point
  // like them and receives the same scale and rotation.
  append_point (out, "tt:CenterOfGravity", centroid.x, centroid.y, settings);

  points = object_polygon (object, &n);
  if (points == NULL)
    return "got scene without a polygon";
  xmltext::append (out, "<tt:Polygon>");
  for (int i = 0; i < n; i++)
    append_point (out, "tt:Point", points[i].x, points[i].y, settings);
  xmltext::append (out, "</tt:Polygon>");
  return NULL;
}

/* One tt:Object; returns the failure's debug text, or null. */
const char *
append_object (GString * out, const roreva_object * object,
    const ObjectSettings & settings)
{
  // A failure further down returns with these tags still open. The text in out is then unusable,
  // and gst_vavudizo_build_xml discards the whole string.
  xmltext::append_all (out, "<tt:Object ObjectId=\"",
      roreva_get_object_id (object), "\">", "<tt:Appearance>", "<tt:Shape>");

  const void *box = NULL;
  if (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_BOX, &box) <= 0
      || box == NULL)
    return "got scene without a box";
  // Box, centre of gravity and polygon follow one another in the order ONVIF's schema gives the
  // parts of a shape. Both settings of polygon keep it, since append_polygon writes the centre
  // first.
  append_box (out, *static_cast<const roreva_box *> (box), settings);

  if (settings.polygon) {
    const char *failure = append_polygon (out, object, settings);
    if (failure)
      return failure;
  }
  xmltext::append_all (out, "</tt:Shape>", "</tt:Appearance>", "</tt:Object>");
  return NULL;
}

/* Every object of the scene; returns the failure's debug text, or null. */
const char *
append_all_objects (GstVavudizo * self, const roreva_scene * scene,
    GString * out)
{
  const void *fraction = NULL;
  // Checked before the first object is looked at, so a scene without a fraction fails even when it
  // holds no objects.
  if (roreva_get_prop (scene, ROREVA_PROP_FRACTION, &fraction) <= 0
      || fraction == NULL)
    return "got scene without a fraction";

  ObjectSettings settings;
  // The mask keeps the index between 0 and 31 whatever the property holds: 33 selects entry 1, and
  // -1 selects entry 31.
  settings.scale = nb_xtod_tab[*static_cast<const gint32 *> (fraction) & 31];
  /* One hold, so that a frame never mixes an old and a new setting. */
  GST_OBJECT_LOCK (self);
  settings.polygon = self->polygon;
  settings.rotation = self->rotation;
  GST_OBJECT_UNLOCK (self);

  for (const roreva_object * object = roreva_next_object (scene, NULL);
      object != NULL; object = roreva_next_object (scene, object)) {
    // The first faulty object ends the loop and costs the whole frame; no object is left out
    // silently.
    const char *failure = append_object (out, object, settings);
    if (failure)
      return failure;
  }
  return NULL;
}

}  // namespace

static gboolean
gst_vavudizo_append_objects (GstVavudizo * self, const roreva_scene * scene,
    GString * out)
{
  // The one place where the helpers' failure texts become an error message on the bus. They are
  // string literals handed up by pointer, so nothing is freed.
  const char *failure = append_all_objects (self, scene, out);
  if (failure) {
    GST_ELEMENT_ERROR (self, STREAM, WRONG_TYPE, (NULL), ("%s", failure));
    return FALSE;
  }
  return TRUE;
}

/* Object tree */

namespace {

/* The ids of a split or merge event: the one object (property 9) and the
 * list (property 10). False, with a DEBUG line, when the event lacks the one
 * or lists fewer than two. */
bool
read_tree_event (const roreva_event * event, const char *kind, gint32 * id,
    const gint32 ** ids, int *n)
{
  const void *value = NULL;
  if (roreva_get_evt_prop (event, ROREVA_EVT_PROP_ID, &value) <= 0
      || value == NULL) {
    GST_DEBUG ("skipping %s event without an object id", kind);
    return false;
  }
  *id = *static_cast<const gint32 *> (value);
  // Deletions pass NULL for ids because they have no list; n is then not touched and may be NULL
  // too.
  if (ids == NULL)
    return true;

  *n = roreva_get_evt_prop (event, ROREVA_EVT_PROP_IDS, &value);
  // A split into one object or a merge of one is no change to the tree, so it is skipped. Unlike a
  // faulty object, a faulty event does not fail the frame.
  if (*n < 2 || value == NULL) {
    GST_DEBUG ("skipping %s event of object %d with %d ids in its list",
        kind, *id, MAX (*n, 0));
    return false;
  }
  *ids = static_cast<const gint32 *> (value);
  return true;
}

// One source and several targets: object 7 splitting into 8 and 9 gives a from element for 7, then
// to elements for 8 and 9.
void
append_split (GString * out, const roreva_event * event)
{
  gint32 id;
  const gint32 *ids;
  int n;
  if (!read_tree_event (event, "split", &id, &ids, &n))
    return;
  xmltext::append_all (out, "<tt:Split>", "<tt:from ObjectId=\"", id,
      "\" />");
  for (int i = 0; i < n; i++)
    xmltext::append_all (out, "<tt:to ObjectId=\"", ids[i], "\" />");
  xmltext::append (out, "</tt:Split>");
}

// The reverse of a split, with the list as the sources: 8 and 9 merging into 7 gives from elements
// for 8 and 9, then a to element for 7.
void
append_merge (GString * out, const roreva_event * event)
{
  gint32 id;
  const gint32 *ids;
  int n;
  if (!read_tree_event (event, "merge", &id, &ids, &n))
    return;
  // Written only after the event has been read successfully, so a skipped event leaves no empty
  // element behind.
  xmltext::append (out, "<tt:Merge>");
  for (int i = 0; i < n; i++)
    xmltext::append_all (out, "<tt:from ObjectId=\"", ids[i], "\" />");
  xmltext::append_all (out, "<tt:to ObjectId=\"", id, "\" />", "</tt:Merge>");
}

void
append_delete (GString * out, const roreva_event * event)
{
  gint32 id;
  if (read_tree_event (event, "delete", &id, NULL, NULL))
    xmltext::append_all (out, "<tt:Delete ObjectId=\"", id, "\" />");
}

/* Appends, in the scene's order, every event of one kind. */
void
append_events_of_kind (GString * out, const roreva_scene * scene, int kind,
    void (*append_event) (GString *, const roreva_event *))
{
  for (const roreva_event * event = roreva_next_event (scene, NULL);
      event != NULL; event = roreva_next_event (scene, event)) {
    if (roreva_get_event_action (event) == kind)
      append_event (out, event);
  }
}

}  // namespace

/* All splits, then all merges, then all deletions; events of other kinds are
 * not written. */
static void
gst_vavudizo_append_object_tree (const roreva_scene * scene, GString * out)
{
  // Only the number of events decides this. A scene whose events are all skipped or of other kinds
  // still gets an ObjectTree element, with nothing in it.
  if (roreva_get_event_num (scene) <= 0)
    return;
  xmltext::append (out, "<tt:ObjectTree>");
  // ONVIF's schema wants splits before merges before deletions. The scene may mix the kinds, so
  // its event list is walked once for each of them.
  append_events_of_kind (out, scene, ROREVA_EVENT_SPLIT, append_split);
  append_events_of_kind (out, scene, ROREVA_EVENT_MERGE, append_merge);
  append_events_of_kind (out, scene, ROREVA_EVENT_DELETE, append_delete);
  xmltext::append (out, "</tt:ObjectTree>");
}

/* Document */

gchar *
gst_vavudizo_build_xml (GstVavudizo * self, const roreva_scene * scene)
{
  GString *xml = g_string_new ("<tt:VideoAnalytics>");

  gchar *utc_time = gst_vavudizo_get_utc_time (self, scene);
  // The cause has already been posted on the bus by gst_vavudizo_get_utc_time, so only a log line
  // is added. The same holds for the objects below.
  if (utc_time == NULL) {
    GST_ERROR_OBJECT (self, "failed to get utc time");
    g_string_free (xml, TRUE);
    return NULL;
  }
  xmltext::append_all (xml, "<tt:Frame UtcTime=\"", utc_time,
      "\" Source=\"VideoMotionTracker\">");
  g_free (utc_time);

  if (!gst_vavudizo_append_objects (self, scene, xml)) {
    GST_ERROR_OBJECT (self, "failed to append objects to scene");
    g_string_free (xml, TRUE);
    return NULL;
  }
  gst_vavudizo_append_object_tree (scene, xml);
  xmltext::append_all (xml, "</tt:Frame>", "</tt:VideoAnalytics>");
  // Frees the GString but hands its character data to the caller, who must release it with g_free.
  return g_string_free (xml, FALSE);
}

/* Chain */

/* Asks downstream for an allocator once; the answer, or GStreamer's default
 * allocator, then serves every buffer of the element's life. */
static gboolean
gst_vavudizo_fetch_allocator (GstVavudizo * self, GstCaps * caps)
{
  if (self->allocator)
    return TRUE;

  // Passing FALSE says that no buffer pool is wanted, only allocation parameters.
  GstQuery *query = gst_query_new_allocation (caps, FALSE);
  if (gst_pad_peer_query (self->srcpad, query)
      && gst_query_get_n_allocation_params (query) > 0)
    gst_query_parse_nth_allocation_param (query, 0, &self->allocator,
        &self->allocation_params);
  gst_query_unref (query);

  // Reached when the query fails, proposes nothing, or proposes parameters with a null allocator.
  // In each case the parameters are reset too, so that they match the default allocator.
  if (self->allocator == NULL) {
    self->allocator = gst_allocator_find (NULL);
    gst_allocation_params_init (&self->allocation_params);
  }
  if (self->allocator == NULL) {
    GST_ELEMENT_ERROR (self, STREAM, ENCODE,
        ("Can not find allocator for output buffers."), (NULL));
    return FALSE;
  }
  return TRUE;
}

/* Copies the document into a new buffer stamped with the scene timestamp and
 * pushes it. A buffer that cannot be made is an error: it would be lost. */
static GstFlowReturn
gst_vavudizo_push_document (GstVavudizo * self, const roreva_scene * scene,
    const gchar * text)
{
  // Counts the text without its terminating NUL, so the buffer holds exactly the bytes of the
  // document.
  const gsize length = strlen (text);
  GstBuffer *output = gst_buffer_new_allocate (self->allocator, length,
      &self->allocation_params);
  if (output == NULL) {
    GST_WARNING ("chain function could not allocate output buffer.");
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  if (!gst_buffer_map (output, &map, GST_MAP_WRITE)) {
    GST_ERROR ("could not map output buffer for writing");
    gst_buffer_unref (output);
    return GST_FLOW_ERROR;
  }
  GST_LOG ("pushing buffer: %s", text);

  const void *timestamp = NULL;
  // Building the document has already shown that this scene has a timestamp. It is read again here
  // because the text carries it only as UTC, while the PTS is derived from the raw value.
  if (roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &timestamp) < 0
      || timestamp == NULL) {
    GST_ERROR ("Failed get property time from scene.");
    gst_buffer_unmap (output, &map);
    gst_buffer_unref (output);
    return GST_FLOW_ERROR;
  }
  GST_BUFFER_PTS (output) = converter_stream_pts (&self->stream,
      GST_ELEMENT (self), *static_cast<const guint64 *> (timestamp));
  memcpy (map.data, text, length);
  // The mapping has to end before the push: downstream must not receive a buffer that is still
  // mapped for writing here.
  gst_buffer_unmap (output, &map);

  // The flow result travels back unchanged through gst_vavudizo_chain, so upstream learns of a
  // flush or end of stream and not just of a generic error.
  GstFlowReturn result = converter_stream_push (&self->stream, output);
  if (result != GST_FLOW_OK)
    GST_ERROR ("could not send buffer on src pad: %d", result);
  return result;
}

/* One document for one decoded scene. */
static GstFlowReturn
gst_vavudizo_encode_scene (GstVavudizo * self, const roreva_scene * scene)
{
  // The document is built before an allocator is looked for, so a scene that cannot be encoded
  // never causes an allocation query. The text is freed here whether or not the push succeeds.
  gchar *text = gst_vavudizo_build_xml (self, scene);
  if (text == NULL) {
    GST_ERROR_OBJECT (self, "failed to build xml");
    return GST_FLOW_ERROR;
  }

  GstCaps *caps = gst_static_pad_template_get_caps (&src_template);
  gboolean have_allocator = gst_vavudizo_fetch_allocator (self, caps);
  gst_caps_unref (caps);

  GstFlowReturn result;
  if (have_allocator) {
    result = gst_vavudizo_push_document (self, scene, text);
  } else {
    result = GST_FLOW_ERROR;
    GST_WARNING ("chain function had error code: %d", result);
  }
  g_free (text);
  return result;
}

static GstFlowReturn
gst_vavudizo_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  (void) pad;
  GstVavudizo *self = GST_VAVUDIZO (parent);

  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    GST_ERROR ("could not map input buffer for reading");
    // A chain function owns the buffer it receives, so every way out of this method has to release
    // it exactly once.
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }
  /* The scene copies what it needs: the input is unmapped at once. */
  roreva_scene *scene = roreva_deserialize_protobuf (map.data, map.size);
  gst_buffer_unmap (buffer, &map);
  if (scene == NULL) {
    GST_ERROR ("failed to deserialize scene");
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }

  GstFlowReturn result = gst_vavudizo_encode_scene (self, scene);
  // The scene must live until the push has returned, as both the document and the PTS are read
  // from it.
  roreva_unref (scene);
  gst_buffer_unref (buffer);
  return result;
}
