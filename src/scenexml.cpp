/* The scene encoder's document writer. */
#include "scenexml.h"

#include <vector>

#include "diduzu.h"
#include "veveza.h"
#include "xmltext.h"

/* The writer's lines belong with the element's. */
GST_DEBUG_CATEGORY_STATIC (scenexml_debug);
#define GST_CAT_DEFAULT scenexml_debug

static void
scenexml_init_debug (void)
{
  static gsize initialized = 0;
  if (g_once_init_enter (&initialized)) {
    GST_DEBUG_CATEGORY_INIT (scenexml_debug, "vavudizo", 0,
        "Scene to ONVIF XML");
    g_once_init_leave (&initialized, 1);
  }
}

/* Frame time stamp */

gchar *
scenexml_format_utc_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us)
{
  /* The difference wraps like the clock does; negative means the past. */
  gint64 distance_us = static_cast<gint64> (scene_timestamp - clock_reading)
      / 1000;
  gint64 scene_us;
  if (__builtin_add_overflow (wall_clock_us, distance_us, &scene_us))
    return NULL;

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

namespace {

/* The scene's UTC time text, or null with *failure set. */
gchar *
utc_time_of (const roreva_scene * scene, const SceneXmlSettings & settings,
    SceneXmlFailure * failure)
{
  const void *value = NULL;
  int result = roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &value);
  if (result <= 0 || value == NULL
      || *static_cast<const guint64 *> (value) == 0) {
    *failure = {SCENEXML_STAGE_TIME, "got scene without a timestamp"};
    return NULL;
  }
  gchar *text = scenexml_format_utc_time (*static_cast<const guint64 *>
      (value), settings.clock_reading, settings.wall_clock_us);
  if (text == NULL)
    *failure = {SCENEXML_STAGE_TIME,
      "scene timestamp lies outside the range of UTC time"};
  return text;
}

/* Objects */

/* Turns a coordinate pair by a quarter turn clockwise per 90 degrees (y
 * grows upwards); any other rotation leaves it. Negation flips the sign alone,
 * so a zero may become a negative zero. */
void
rotate (guint rotation, double *x, double *y)
{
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

/* What one frame's objects are written with, read once per scene. */
struct ObjectSettings
{
  double scale;                 /* fixed-point to double */
  gboolean polygon;
  guint rotation;
};

/* A box after the rotation: left and bottom edges, extents along x and y. */
struct TurnedBox
{
  double left, bottom, extent_x, extent_y;
};

TurnedBox
turn_box (const roreva_box & box, const ObjectSettings & settings)
{
  double x = box.x * settings.scale, y = box.y * settings.scale;
  const double width = box.width * settings.scale;
  const double height = box.height * settings.scale;
  rotate (settings.rotation, &x, &y);
  switch (settings.rotation) {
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
  rotate (settings.rotation, &x, &y);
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

  std::vector<tv_point> outline (n);
  for (int i = 0; i < n; i++)
    outline[i] = tv_point {points[i].x, points[i].y};
  tv_point centroid;
  if (tv_centroid_p (&centroid, outline.data (), n) != 0)
    return "failed to compute polygon centroid";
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
  xmltext::append_all (out, "<tt:Object ObjectId=\"",
      roreva_get_object_id (object), "\">", "<tt:Appearance>", "<tt:Shape>");

  const void *box = NULL;
  if (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_BOX, &box) <= 0
      || box == NULL)
    return "got scene without a box";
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
append_objects (const roreva_scene * scene, const SceneXmlSettings & frame,
    GString * out)
{
  const void *fraction = NULL;
  if (roreva_get_prop (scene, ROREVA_PROP_FRACTION, &fraction) <= 0
      || fraction == NULL)
    return "got scene without a fraction";

  ObjectSettings settings;
  settings.scale = nb_xtod_tab[*static_cast<const gint32 *> (fraction) & 31];
  settings.polygon = frame.polygon;
  settings.rotation = frame.rotation;

  for (const roreva_object * object = roreva_next_object (scene, NULL);
      object != NULL; object = roreva_next_object (scene, object)) {
    const char *failure = append_object (out, object, settings);
    if (failure)
      return failure;
  }
  return NULL;
}

/* Object tree */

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
  if (ids == NULL)
    return true;

  *n = roreva_get_evt_prop (event, ROREVA_EVT_PROP_IDS, &value);
  if (*n < 2 || value == NULL) {
    GST_DEBUG ("skipping %s event of object %d with %d ids in its list",
        kind, *id, MAX (*n, 0));
    return false;
  }
  *ids = static_cast<const gint32 *> (value);
  return true;
}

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

void
append_merge (GString * out, const roreva_event * event)
{
  gint32 id;
  const gint32 *ids;
  int n;
  if (!read_tree_event (event, "merge", &id, &ids, &n))
    return;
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

/* All splits, then all merges, then all deletions; events of other kinds are
 * not written. */
void
append_object_tree (const roreva_scene * scene, GString * out)
{
  if (roreva_get_event_num (scene) <= 0)
    return;
  xmltext::append (out, "<tt:ObjectTree>");
  append_events_of_kind (out, scene, ROREVA_EVENT_SPLIT, append_split);
  append_events_of_kind (out, scene, ROREVA_EVENT_MERGE, append_merge);
  append_events_of_kind (out, scene, ROREVA_EVENT_DELETE, append_delete);
  xmltext::append (out, "</tt:ObjectTree>");
}

}  // namespace

/* Document */

gchar *
scenexml_build (const roreva_scene * scene, const SceneXmlSettings * settings,
    SceneXmlFailure * failure)
{
  scenexml_init_debug ();
  gchar *utc_time = utc_time_of (scene, *settings, failure);
  if (utc_time == NULL)
    return NULL;

  GString *xml = g_string_new ("<tt:VideoAnalytics>");
  xmltext::append_all (xml, "<tt:Frame UtcTime=\"", utc_time,
      "\" Source=\"VideoMotionTracker\">");
  g_free (utc_time);

  const char *objects_failure = append_objects (scene, *settings, xml);
  if (objects_failure) {
    *failure = {SCENEXML_STAGE_OBJECTS, objects_failure};
    g_string_free (xml, TRUE);
    return NULL;
  }
  append_object_tree (scene, xml);
  xmltext::append_all (xml, "</tt:Frame>", "</tt:VideoAnalytics>");
  return g_string_free (xml, FALSE);
}
