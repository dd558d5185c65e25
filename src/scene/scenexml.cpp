/* The scene encoder's document writer. */
#include "scene/scenexml.h"

#include <charconv>
#include <cmath>

#include "diduzu.h"
#include "veveza.h"
#include "common/xmltext.h"
#include "scene/scenefixed.h"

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

namespace {

using xmltext::Cursor;
using xmltext::Fixed;

/* The document's pieces, in one place for the writer and for the measure of
 * its size. */
constexpr char kDocumentOpen[] = "<tt:VideoAnalytics><tt:Frame UtcTime=\"";
constexpr char kFrameSource[] = "\" Source=\"VideoMotionTracker\">";
constexpr char kDocumentClose[] = "</tt:Frame></tt:VideoAnalytics>";
constexpr char kObjectOpen[] = "<tt:Object ObjectId=\"";
constexpr char kObjectShape[] = "\"><tt:Appearance><tt:Shape>";
constexpr char kObjectClose[] = "</tt:Shape></tt:Appearance></tt:Object>";
constexpr char kBoxBottom[] = "<tt:BoundingBox bottom=\"";
constexpr char kBoxTop[] = "\" top=\"";
constexpr char kBoxRight[] = "\" right=\"";
constexpr char kBoxLeft[] = "\" left=\"";
constexpr char kCentreX[] = "<tt:CenterOfGravity x=\"";
constexpr char kPointX[] = "<tt:Point x=\"";
constexpr char kPointY[] = "\" y=\"";
constexpr char kEmptyEnd[] = "\" />";
constexpr char kPolygonOpen[] = "<tt:Polygon>";
constexpr char kPolygonClose[] = "</tt:Polygon>";
constexpr char kTreeOpen[] = "<tt:ObjectTree>";
constexpr char kTreeClose[] = "</tt:ObjectTree>";
constexpr char kSplitOpen[] = "<tt:Split>";
constexpr char kSplitClose[] = "</tt:Split>";
constexpr char kMergeOpen[] = "<tt:Merge>";
constexpr char kMergeClose[] = "</tt:Merge>";
constexpr char kFrom[] = "<tt:from ObjectId=\"";
constexpr char kTo[] = "<tt:to ObjectId=\"";
constexpr char kDelete[] = "<tt:Delete ObjectId=\"";

template <size_t N>
constexpr gsize
length (const char (&)[N])
{
  return N - 1;
}

/* Writes a scene's objects when its scale is a power of two (the usual
 * case): room is checked once per object, for the most it can take, and each
 * coordinate's text follows from its integer form. */
class GridOut {
public:
  GridOut (char *position, char *end, scenefixed::Grid grid)
  : position_ (position), end_ (end), grid_ (grid)
  {
  }

  /* False, and nothing more is written, when fewer bytes are left. */
  bool reserve (gsize bytes)
  {
    if (G_LIKELY (!overflowed_ && bytes <= static_cast<gsize> (end_
                - position_)))
      return true;
    overflowed_ = true;
    return false;
  }
  template <typename... Pieces>
  void put_all (const Pieces &... pieces)
  {
    position_ = put_at (position_, grid_, pieces...);
  }
  /* The same at out, returning the end: a loop that keeps its position and
   * grid in locals spares their reloads after each byte it stores (a char
   * store may alias anything). */
  template <typename... Pieces>
  static char *put_at (char *out, const scenefixed::Grid grid,
      const Pieces &... pieces)
  {
    ((out = put (out, grid, pieces)), ...);
    return out;
  }
  scenefixed::Grid grid () const
  {
    return grid_;
  }
  void advance_to (char *position)
  {
    position_ = position;
  }

  /* A 16-bit fixed-point value, negated or not, as a count of the grid's
   * units: half the scale. */
  static scenefixed::Units units (int fixed, bool negate)
  {
    const guint32 magnitude = static_cast<guint32> (fixed < 0 ? -fixed : fixed);
    /* Negating a zero gives a negative zero. */
    return {magnitude << 1, (fixed < 0) != negate};
  }

  bool overflowed () const
  {
    return overflowed_;
  }
  char *position () const
  {
    return position_;
  }

private:
  template <size_t N>
  static char *put (char *out, const scenefixed::Grid &,
      const char (&text)[N])
  {
    memcpy (out, text, N - 1);
    return out + N - 1;
  }
  static char *put (char *out, const scenefixed::Grid & grid, Fixed number)
  {
    return scenefixed::write (out, number.value, grid);
  }
  static char *put (char *out, const scenefixed::Grid & grid,
      scenefixed::Units units)
  {
    return scenefixed::write (out, units, grid.bits);
  }
  static char *put (char *out, const scenefixed::Grid &, int value)
  {
    return std::to_chars (out, out + xmltext::kMaxIntLength, value).ptr;
  }

  char *position_, *end_;
  scenefixed::Grid grid_;
  bool overflowed_ = false;
};

/* Any other scale: each piece's room is checked as it is written. */
bool
reserve (Cursor &, gsize)
{
  return true;
}

bool
reserve (GridOut & out, gsize bytes)
{
  return out.reserve (bytes);
}

/* The bytes every object takes at most, and each point of its outline. */
struct ObjectSizes
{
  gsize object, point;
};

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
  ObjectSizes sizes;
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

/* "<tt:CenterOfGravity x=... y=... />" or "<tt:Point x=... y=... />" for a
 * fixed-point point, scaled and turned. */
template <typename Out, size_t N>
void
put_point (Out & out, const char (&opening)[N], gint16 fixed_x,
    gint16 fixed_y, const ObjectSettings & settings)
{
  double x = fixed_x * settings.scale, y = fixed_y * settings.scale;
  rotate (settings.rotation, &x, &y);
  out.put_all (opening, Fixed {x}, kPointY, Fixed {y}, kEmptyEnd);
}

/* The bounding box, then its centre as the centre of gravity unless the
 * polygon gives it. */
template <typename Out>
void
put_box (Out & out, const roreva_box & box, const ObjectSettings & settings)
{
  const TurnedBox turned = turn_box (box, settings);
  /* Sums rather than the turned far corner, which can differ in the last bit
   * and in the sign of zero. */
  const double right = turned.left + turned.extent_x;
  const double top = turned.bottom + turned.extent_y;
  out.put_all (kBoxBottom, Fixed {turned.bottom}, kBoxTop, Fixed {top},
      kBoxRight, Fixed {right}, kBoxLeft, Fixed {turned.left}, kEmptyEnd);
  if (settings.polygon)
    return;
  const double centre_x = turned.extent_x * 0.5 + turned.left;
  const double centre_y = turned.extent_y * 0.5 + turned.bottom;
  out.put_all (kCentreX, Fixed {centre_x}, kPointY, Fixed {centre_y},
      kEmptyEnd);
}

const roreva_box *
object_box (const roreva_object * object)
{
  const void *box = NULL;
  if (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_BOX, &box) <= 0)
    return NULL;
  return static_cast<const roreva_box *> (box);
}

/* The outline's points; null when the object has none. */
const roreva_point *
object_polygon (const roreva_object * object, int *n)
{
  const void *points = NULL;
  *n = roreva_get_obj_prop (object, ROREVA_OBJ_PROP_POLYGON, &points);
  return *n > 0 && points ? static_cast<const roreva_point *> (points) : NULL;
}

/* The outline in the geometry library's own point type, in scratch grown
 * to hold it; n > 0. */
const tv_point *
outline_in (SceneXmlScratch & scratch, const roreva_point * points, int n)
{
  if (scratch.capacity < static_cast<gsize> (n)) {
    g_free (scratch.outline);
    scratch.outline = g_new (tv_point, n);
    scratch.capacity = n;
  }
  auto outline = static_cast<tv_point *> (scratch.outline);
  for (int i = 0; i < n; i++)
    outline[i] = tv_point {points[i].x, points[i].y};
  return outline;
}

/* The outline's points, scaled and turned. */
void
put_points (Cursor & out, const roreva_point * points, int n,
    const ObjectSettings & settings)
{
  for (int i = 0; i < n; i++)
    put_point (out, kPointX, points[i].x, points[i].y, settings);
}

/* The same from the points' integer form, in one loop per rotation: as
 * rotate () turns them, and negating a zero gives a negative zero. */
template <guint Rotation>
void
put_grid_points (GridOut & out, const roreva_point * points, int n)
{
  constexpr bool kSwap = Rotation == 90 || Rotation == 270;
  constexpr bool kNegateX = Rotation == 180 || Rotation == 270;
  constexpr bool kNegateY = Rotation == 90 || Rotation == 180;
  const scenefixed::Grid grid = out.grid ();
  char *position = out.position ();
  for (int i = 0; i < n; i++) {
    const int x = kSwap ? points[i].y : points[i].x;
    const int y = kSwap ? points[i].x : points[i].y;
    position = GridOut::put_at (position, grid, kPointX,
        GridOut::units (x, kNegateX), kPointY, GridOut::units (y, kNegateY),
        kEmptyEnd);
  }
  out.advance_to (position);
}

void
put_points (GridOut & out, const roreva_point * points, int n,
    const ObjectSettings & settings)
{
  switch (settings.rotation) {
    case 90:
      put_grid_points<90> (out, points, n);
      break;
    case 180:
      put_grid_points<180> (out, points, n);
      break;
    case 270:
      put_grid_points<270> (out, points, n);
      break;
    default:
      put_grid_points<0> (out, points, n);
      break;
  }
}

/* The polygon's centroid as the centre of gravity, then the polygon of n
 * points. Returns the failure's debug text, or null. */
template <typename Out>
const char *
put_polygon (Out & out, const roreva_point * points, int n,
    const ObjectSettings & settings, SceneXmlScratch & scratch)
{
  tv_point centroid;
  if (tv_centroid_p (&centroid, outline_in (scratch, points, n), n) != 0)
    return "failed to compute polygon centroid";
  put_point (out, kCentreX, centroid.x, centroid.y, settings);

  out.put_all (kPolygonOpen);
  put_points (out, points, n, settings);
  out.put_all (kPolygonClose);
  return NULL;
}

/* The most bytes an object with an outline of n points takes. */
gsize
object_bound (const ObjectSettings & settings, int n)
{
  if (!settings.polygon)
    return settings.sizes.object;
  return settings.sizes.object + length (kPolygonOpen)
      + length (kPolygonClose) + static_cast<gsize> (n) * settings.sizes.point;
}

/* One tt:Object; returns the failure's debug text, or null. */
template <typename Out>
const char *
put_object (Out & out, const roreva_object * object,
    const ObjectSettings & settings, SceneXmlScratch & scratch)
{
  const roreva_box *box = object_box (object);
  if (box == NULL)
    return "got scene without a box";
  int n = 0;
  const roreva_point *points = NULL;
  if (settings.polygon && (points = object_polygon (object, &n)) == NULL)
    return "got scene without a polygon";
  if (!reserve (out, object_bound (settings, n)))
    return NULL;                /* the caller sees the overflow */

  out.put_all (kObjectOpen, roreva_get_object_id (object), kObjectShape);
  put_box (out, *box, settings);
  if (points) {
    const char *failure = put_polygon (out, points, n, settings, scratch);
    if (failure)
      return failure;
  }
  out.put_all (kObjectClose);
  return NULL;
}

const gint32 *
scene_fraction (const roreva_scene * scene)
{
  const void *fraction = NULL;
  if (roreva_get_prop (scene, ROREVA_PROP_FRACTION, &fraction) <= 0)
    return NULL;
  return static_cast<const gint32 *> (fraction);
}

/* Every object of the scene; returns the failure's debug text, or null. */
template <typename Out>
const char *
put_objects (Out & out, const roreva_scene * scene,
    const SceneXmlSettings & frame, const SceneXmlPlan & plan,
    SceneXmlScratch * scratch)
{
  const ObjectSettings settings = {plan.scale, frame.polygon, frame.rotation,
    {plan.object_bytes, plan.point_bytes}
  };
  SceneXmlScratch own = {NULL, 0};
  SceneXmlScratch & work = scratch ? *scratch : own;
  const char *failure = NULL;
  for (const roreva_object * object = roreva_next_object (scene, NULL);
      object != NULL && failure == NULL;
      object = roreva_next_object (scene, object))
    failure = put_object (out, object, settings, work);
  scenexml_scratch_clear (&own);
  return failure;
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
put_split (Cursor & out, const roreva_event * event)
{
  gint32 id;
  const gint32 *ids;
  int n;
  if (!read_tree_event (event, "split", &id, &ids, &n))
    return;
  out.put_all (kSplitOpen, kFrom, id, kEmptyEnd);
  for (int i = 0; i < n; i++)
    out.put_all (kTo, ids[i], kEmptyEnd);
  out.put (kSplitClose);
}

void
put_merge (Cursor & out, const roreva_event * event)
{
  gint32 id;
  const gint32 *ids;
  int n;
  if (!read_tree_event (event, "merge", &id, &ids, &n))
    return;
  out.put (kMergeOpen);
  for (int i = 0; i < n; i++)
    out.put_all (kFrom, ids[i], kEmptyEnd);
  out.put_all (kTo, id, kEmptyEnd, kMergeClose);
}

void
put_delete (Cursor & out, const roreva_event * event)
{
  gint32 id;
  if (read_tree_event (event, "delete", &id, NULL, NULL))
    out.put_all (kDelete, id, kEmptyEnd);
}

/* Puts, in the scene's order, every event of one kind, of which the scene
 * holds count: the walk ends at the last of them. */
void
put_events_of_kind (Cursor & out, const roreva_scene * scene, int kind,
    gint count, void (*put_event) (Cursor &, const roreva_event *))
{
  const roreva_event *event = NULL;
  while (count > 0 && (event = roreva_next_event (scene, event)) != NULL) {
    if (roreva_get_event_action (event) == kind) {
      put_event (out, event);
      count--;
    }
  }
}

/* All splits, then all merges, then all deletions; events of other kinds are
 * not written. */
void
put_object_tree (Cursor & out, const roreva_scene * scene,
    const SceneXmlPlan & plan)
{
  if (roreva_get_event_num (scene) <= 0)
    return;
  out.put (kTreeOpen);
  put_events_of_kind (out, scene, ROREVA_EVENT_SPLIT,
      plan.tree_events[ROREVA_EVENT_SPLIT], put_split);
  put_events_of_kind (out, scene, ROREVA_EVENT_MERGE,
      plan.tree_events[ROREVA_EVENT_MERGE], put_merge);
  put_events_of_kind (out, scene, ROREVA_EVENT_DELETE,
      plan.tree_events[ROREVA_EVENT_DELETE], put_delete);
  out.put (kTreeClose);
}

/* The document's size */

/* A sum of sizes that notices when it outgrows gsize. */
class Size {
public:
  void add (gsize bytes)
  {
    ok_ = ok_ && g_size_checked_add (&total_, total_, bytes);
  }
  void add (gsize count, gsize bytes_each)
  {
    gsize bytes = 0;
    ok_ = ok_ && g_size_checked_mul (&bytes, count, bytes_each);
    add (bytes);
  }
  bool ok () const
  {
    return ok_;
  }
  gsize total () const
  {
    return total_;
  }

private:
  gsize total_ = 0;
  bool ok_ = true;
};

/* The longest "%f" of any coordinate written with scale: a scaled 16-bit
 * value, or a sum of up to three (an edge, its extent and the far edge). */
gsize
fixed_width (double scale)
{
  const double largest = 3 * 32768 * std::fabs (scale);
  if (!(largest < 1e300))
    return xmltext::kMaxNumberLength;   /* huge, infinite or not a number */
  /* One more for what rounding to six decimals or an inexact sum adds. */
  gsize digits = 1;
  for (double power = 10; power <= largest + 1; power *= 10)
    digits++;
  return 1 + digits + 1 + 6;    /* sign, digits, point, decimals */
}

/* The most bytes every object takes, and each point of its outline. */
ObjectSizes
object_sizes (double scale)
{
  const gsize number = fixed_width (scale);
  const gsize point = length (kPointX) + length (kPointY)
      + length (kEmptyEnd) + 2 * number;
  /* The centre of gravity is the centre of the box or the centroid. */
  const gsize object = length (kObjectOpen) + xmltext::kMaxIntLength
      + length (kObjectShape) + length (kBoxBottom) + length (kBoxTop)
      + length (kBoxRight) + length (kBoxLeft) + length (kEmptyEnd)
      + 4 * number + length (kCentreX) + length (kPointY)
      + length (kEmptyEnd) + 2 * number + length (kObjectClose);
  return {object, point};
}

/* Checks every object as the writer will, and adds its size. */
const char *
measure_objects (const roreva_scene * scene, const SceneXmlSettings & frame,
    const ObjectSizes & sizes, Size & size)
{
  for (const roreva_object * object = roreva_next_object (scene, NULL);
      object != NULL; object = roreva_next_object (scene, object)) {
    if (object_box (object) == NULL)
      return "got scene without a box";
    size.add (sizes.object);
    if (!frame.polygon)
      continue;
    int n;
    if (object_polygon (object, &n) == NULL)
      return "got scene without a polygon";
    size.add (length (kPolygonOpen) + length (kPolygonClose));
    size.add (static_cast<gsize> (n), sizes.point);
  }
  return NULL;
}

/* Adds the size of the object tree, with every event that may be written,
 * and counts the events of each kind. */
void
measure_object_tree (const roreva_scene * scene, Size & size,
    gint (&counts)[3])
{
  counts[ROREVA_EVENT_DELETE] = counts[ROREVA_EVENT_SPLIT] =
      counts[ROREVA_EVENT_MERGE] = 0;
  if (roreva_get_event_num (scene) <= 0)
    return;
  const gsize id = xmltext::kMaxIntLength + length (kEmptyEnd)
      + MAX (length (kFrom), length (kTo));
  size.add (length (kTreeOpen) + length (kTreeClose));
  for (const roreva_event * event = roreva_next_event (scene, NULL);
      event != NULL; event = roreva_next_event (scene, event)) {
    const int kind = roreva_get_event_action (event);
    if (kind == ROREVA_EVENT_DELETE || kind == ROREVA_EVENT_SPLIT
        || kind == ROREVA_EVENT_MERGE)
      counts[kind]++;
    if (kind == ROREVA_EVENT_DELETE) {
      size.add (length (kDelete) + xmltext::kMaxIntLength
          + length (kEmptyEnd));
    } else if (kind == ROREVA_EVENT_SPLIT || kind == ROREVA_EVENT_MERGE) {
      const void *ids = NULL;
      const int n = roreva_get_evt_prop (event, ROREVA_EVT_PROP_IDS, &ids);
      size.add (MAX (length (kSplitOpen) + length (kSplitClose),
              length (kMergeOpen) + length (kMergeClose)) + id);
      size.add (static_cast<gsize> (MAX (n, 0)), id);
    }
  }
}

}  // namespace

/* Document */

gboolean
scenexml_measure (const roreva_scene * scene,
    const SceneXmlSettings * settings, SceneXmlPlan * plan,
    SceneXmlFailure * failure)
{
  scenexml_init_debug ();
  const void *timestamp = NULL;
  if (roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &timestamp) <= 0
      || timestamp == NULL || *static_cast<const guint64 *> (timestamp) == 0) {
    *failure = {SCENEXML_STAGE_TIME, "got scene without a timestamp"};
    return FALSE;
  }
  const guint64 scene_time = *static_cast<const guint64 *> (timestamp);
  plan->utc_time_length = scenexml_format_utc_time (scene_time,
      settings->clock_reading, settings->wall_clock_us, plan->utc_time);
  if (plan->utc_time_length == 0) {
    *failure = {SCENEXML_STAGE_TIME,
      "scene timestamp lies outside the range of UTC time"};
    return FALSE;
  }

  plan->unix_time = scenexml_unix_time (scene_time, settings->clock_reading,
      settings->wall_clock_us);

  const gint32 *fraction = scene_fraction (scene);
  if (fraction == NULL) {
    *failure = {SCENEXML_STAGE_OBJECTS, "got scene without a fraction"};
    return FALSE;
  }
  const int bits = *fraction & 31;
  plan->scale = nb_xtod_tab[bits];
  /* Halves of box sums take one bit more. */
  /* Multiplying by 2^bits is exact: the product is 1 just when the scale is
   * 2^-bits. */
  plan->grid_bits = plan->scale * static_cast<double> (guint64 {1} << bits)
      == 1.0 ? bits + 1 : -1;
  const ObjectSizes sizes = object_sizes (plan->scale);
  plan->object_bytes = sizes.object;
  plan->point_bytes = sizes.point;

  Size size;
  size.add (length (kDocumentOpen) + plan->utc_time_length
      + length (kFrameSource) + length (kDocumentClose));
  const char *objects_failure = measure_objects (scene, *settings, sizes,
      size);
  if (objects_failure) {
    *failure = {SCENEXML_STAGE_OBJECTS, objects_failure};
    return FALSE;
  }
  measure_object_tree (scene, size, plan->tree_events);
  size.add (1);                 /* room for a NUL where one is wanted */
  if (!size.ok ()) {
    *failure = {SCENEXML_STAGE_SIZE, "scene too large for one document"};
    return FALSE;
  }
  plan->bound = size.total () - 1;
  return TRUE;
}

void
scenexml_scratch_clear (SceneXmlScratch * scratch)
{
  g_free (scratch->outline);
  *scratch = {NULL, 0};
}

gsize
scenexml_write (const roreva_scene * scene, const SceneXmlSettings * settings,
    SceneXmlScratch * scratch, const SceneXmlPlan * plan, char *memory,
    gsize size, SceneXmlFailure * failure)
{
  scenexml_init_debug ();
  Cursor head (memory, size);
  head.put (kDocumentOpen);
  head.put (plan->utc_time, plan->utc_time_length);
  head.put (kFrameSource);
  const char *objects_failure;
  bool overflowed;
  gsize written;
  if (plan->grid_bits >= 0 && !head.overflowed ()) {
    GridOut out (memory + head.written (), memory + size,
        scenefixed::grid (plan->grid_bits));
    objects_failure = put_objects (out, scene, *settings, *plan, scratch);
    overflowed = out.overflowed ();
    written = out.position () - memory;
  } else {
    objects_failure = put_objects (head, scene, *settings, *plan, scratch);
    overflowed = head.overflowed ();
    written = head.written ();
  }
  if (objects_failure) {
    *failure = {SCENEXML_STAGE_OBJECTS, objects_failure};
    return 0;
  }
  Cursor tail (memory + written, size - written);
  put_object_tree (tail, scene, *plan);
  tail.put (kDocumentClose);
  if (overflowed || tail.overflowed ()) {
    /* The measure was wrong: nothing beyond the memory was written. */
    *failure = {SCENEXML_STAGE_SIZE, "document larger than its measure"};
    return 0;
  }
  return written + tail.written ();
}
