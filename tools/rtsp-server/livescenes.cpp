/*
 * Simulates moving objects and writes what is seen at one tick in two formats. Tracker holds the
 * state: each observe call applies the splits, merges and replacements due at the current tick,
 * computes the positions, then moves the tick on. scene_bytes and json_frame turn the returned
 * Observation into protobuf bytes or JSON text without changing it. Both take their polygons from
 * outline_point, but the scene has fixed-point coordinates with y upwards while the JSON keeps
 * picture fractions with y downwards.
 */
#include "livescenes.h"

#include <jansson.h>

#include <cmath>
#include <memory>

#include "roreva.pb.h"

namespace livescenes {

const char kSceneCaps[] =
    "application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false";

namespace {

/* The tracker's life: an object splits in two every five seconds, the two
 * merge again 2.5 s later, and every twelve seconds the oldest object leaves
 * and a new one enters. */
constexpr guint64 kSplitEvery = 50, kSplitAt = 20, kMergeAt = 45;
// The two cycles can meet: at tick 420 (420 % 50 = 20, 420 % 120 = 60) one object splits and
// another is replaced in the same observation.
constexpr guint64 kReplaceEvery = 120, kReplaceAt = 60;

const char *const kKinds[] = {"Human", "Car", "Bicycle", "Animal"};

}  // namespace

Tracker::Tracker ()
{
  // Ids 1 to 3 in order of age: split and merge take the front track as the parent, and
  // replace_oldest searches from the front.
  for (int i = 0; i < 3; i++)
    tracks_.push_back ( {next_id_++, kKinds[i], 0.35 + 0.15 * i, 1.7 * i,
            0.12 + 0.04 * i, 0.2 - 0.03 * i});
}

Object
Tracker::position (const Track & track) const
{
  const double t = static_cast<double> (tick_) / kRate;
  const double angle = track.speed * t + track.phase;
  /* Paths stay inside the picture, with the box, for every size used here. */
  return Object {track.id, track.kind,
    0.5 + 0.3 * std::sin (angle), 0.5 + 0.28 * std::sin (1.31 * angle + 0.6),
    track.width, track.height};
}

void
Tracker::split ()
{
  const Track & parent = tracks_.front ();
  /* A different speed on a phase that starts at the parent's position, so
   * that the two drift apart from where the parent was. */
  Track child = parent;
  child.id = next_id_++;
  child.speed = parent.speed * 1.5;
  // Solves child.speed * t + child.phase = parent.speed * t + parent.phase for the child's phase.
  // At the first split t is 2 s: speed 0.35 becomes 0.525 and phase 0 becomes -0.35, so both
  // angles are 0.7.
  child.phase = parent.phase + (parent.speed - child.speed) * tick_ / kRate;
  child.width *= 0.7;
  child.height *= 0.7;
  split_child_ = child.id;
  events_.push_back ( {Event::kSplit, parent.id, {parent.id, child.id}});
  // Comes last, because push_back may move the tracks and leave parent dangling.
  tracks_.push_back (child);
}

void
Tracker::merge ()
{
  // The child is found by id, as a replacement since the split may have shifted its place. The
  // front is still the parent, because replace_oldest starts at index 1.
  for (auto it = tracks_.begin (); it != tracks_.end (); ++it) {
    if (it->id == split_child_) {
      const int parent = tracks_.front ().id;
      events_.push_back ( {Event::kMerge, parent, {parent, split_child_}});
      tracks_.erase (it);
      break;
    }
  }
  split_child_ = 0;
}

void
Tracker::replace_oldest ()
{
  /* The oldest object that takes no part in a split. */
  for (size_t i = 1; i < tracks_.size (); i++) {
    if (tracks_[i].id == split_child_)
      continue;
    Track & leaving = tracks_[i];
    events_.push_back ( {Event::kDelete, leaving.id, {}});
    Track entering = leaving;
    entering.id = next_id_++;
    entering.kind = kKinds[entering.id % G_N_ELEMENTS (kKinds)];
    // The new object keeps the old one's speed and size, so without this shift it would appear on
    // the very path position just left.
    entering.phase += 2.0;
    tracks_.erase (tracks_.begin () + i);
    tracks_.push_back (entering);
    return;
  }
}

Observation
Tracker::observe ()
{
  events_.clear ();
  // Changes come before the positions are taken, so a new child is already among the objects of
  // the observation that reports its split, and a deleted object is already gone.
  if (tick_ % kSplitEvery == kSplitAt && split_child_ == 0)
    split ();
  else if (tick_ % kSplitEvery == kMergeAt && split_child_ != 0)
    merge ();
  if (tick_ % kReplaceEvery == kReplaceAt)
    replace_oldest ();

  Observation observation;
  for (const Track & track : tracks_)
    observation.objects.push_back (position (track));
  observation.events = events_;
  tick_++;
  return observation;
}

namespace {

/* Picture fractions to ONVIF's normalised frame (-1 to 1, y upwards) in the
 * scene's fixed point. */
constexpr int kFraction = 12;

gint32
fixed_x (double x)
{
  // The left edge 0 gives -4096, the middle 0.5 gives 0 and the right edge 1 gives 4096.
  return static_cast<gint32> (std::lround ((2.0 * x - 1.0) * (1 << kFraction)));
}

gint32
fixed_y (double y)
{
  return static_cast<gint32> (std::lround ((1.0 - 2.0 * y) * (1 << kFraction)));
}

gint32
fixed_extent (double extent)
{
  // A length is scaled without the offset, as the frame is 2 units wide: 0.12 gives 0.24 * 4096,
  // rounded to 983.
  return static_cast<gint32> (std::lround (2.0 * extent * (1 << kFraction)));
}

/* The outline's point i, in picture fractions. */
void
outline_point (const Object & object, int i, double *x, double *y)
{
  // Point 0 is the middle of the box's right side; the rest follow in steps of 60 degrees on the
  // ellipse inside the box.
  const double angle = 2.0 * G_PI * i / kOutlinePoints;
  *x = object.centre_x + 0.5 * object.width * std::cos (angle);
  *y = object.centre_y + 0.5 * object.height * std::sin (angle);
}

}  // namespace

std::string
scene_bytes (const Observation & observation, guint64 timestamp)
{
  roreva::Scene scene;
  scene.set_timestamp (timestamp);
  scene.set_fraction (kFraction);
  for (const Object & object : observation.objects) {
    roreva::Object *out = scene.add_objects ();
    out->set_id (object.id);
    roreva::Box *box = out->mutable_box ();
    /* The box's corner is its bottom left. */
    box->set_x (fixed_x (object.centre_x - 0.5 * object.width));
    box->set_y (fixed_y (object.centre_y + 0.5 * object.height));
    box->set_width (fixed_extent (object.width));
    box->set_height (fixed_extent (object.height));
    for (int i = 0; i < kOutlinePoints; i++) {
      double x, y;
      outline_point (object, i, &x, &y);
      roreva::Point *point = out->add_polygon ();
      point->set_x (fixed_x (x));
      point->set_y (fixed_y (y));
    }
  }
  for (const Event & event : observation.events) {
    roreva::Event *out = scene.add_events ();
    // The enumerator's number goes out as it is, so renumbering Event::Action changes the binary
    // form.
    out->set_action (event.action);
    out->set_id (event.id);
    for (int id : event.ids)
      out->add_ids (id);
  }
  return scene.SerializeAsString ();
}

namespace {

struct JsonUnref {
  void operator() (json_t * json) const { json_decref (json); }
};
using Json = std::unique_ptr<json_t, JsonUnref>;

json_t *
id_list (const std::vector<int> & ids)
{
  json_t *list = json_array ();
  for (int id : ids)
    json_array_append_new (list, json_integer (id));
  return list;
}

json_t *
json_object_of (const Object & object)
{
  const double left = object.centre_x - 0.5 * object.width;
  const double top = object.centre_y - 0.5 * object.height;
  json_t *polygon = json_array ();
  for (int i = 0; i < kOutlinePoints; i++) {
    double x, y;
    outline_point (object, i, &x, &y);
    json_array_append_new (polygon, json_pack ("{s:f,s:f}", "X", x, "Y", y));
  }
  // The "o" takes over the reference to polygon, so it is not released here. Arguments must match
  // the format in type and order, as nothing converts variadic arguments to what it names.
  return json_pack ("{s:i,s:{s:{s:{s:f,s:f,s:f,s:f},s:o},s:[{s:{s:s,s:f}}]}}",
      "ObjectId", object.id,
      "Appearance",
      "Shape",
      "BoundingBox", "Left", left, "Top", top,
      "Right", left + object.width, "Bottom", top + object.height,
      "Polygon", polygon,
      "Class", "Type", "Name", object.kind, "Likelihood", 0.75);
}

json_t *
json_object_tree (const std::vector<Event> & events)
{
  json_t *tree = json_object ();
  // A kind of event gets its array at its first event, so a kind that did not occur has no key.
  for (const Event & event : events) {
    switch (event.action) {
      case Event::kDelete:
        if (!json_object_get (tree, "Delete"))
          json_object_set_new (tree, "Delete", json_array ());
        json_array_append_new (json_object_get (tree, "Delete"),
            json_integer (event.id));
        break;
      case Event::kSplit:
        if (!json_object_get (tree, "Split"))
          json_object_set_new (tree, "Split", json_array ());
        json_array_append_new (json_object_get (tree, "Split"),
            json_pack ("{s:i,s:o}", "From", event.id, "To",
                id_list (event.ids)));
        break;
      case Event::kMerge:
        if (!json_object_get (tree, "Merge"))
          json_object_set_new (tree, "Merge", json_array ());
        json_array_append_new (json_object_get (tree, "Merge"),
            json_pack ("{s:o,s:i}", "From", id_list (event.ids), "To",
                event.id));
        break;
    }
  }
  return tree;
}

/* "2024-05-17T09:30:12.250113Z": UTC to the microsecond, as the tracker
 * stamps it (a client that compares it with the sender reports' NTP time
 * sees no rounding). */
std::string
utc_text (gint64 utc_us)
{
  GDateTime *time = g_date_time_new_from_unix_utc (utc_us / G_USEC_PER_SEC);
  gchar *seconds = g_date_time_format (time, "%Y-%m-%dT%H:%M:%S");
  // Zero padding keeps the fraction's place value: a remainder of 113 us is written .000113.
  gchar *text = g_strdup_printf ("%s.%06dZ", seconds,
      static_cast<int> (utc_us % G_USEC_PER_SEC));
  std::string result = text;
  g_free (text);
  g_free (seconds);
  g_date_time_unref (time);
  return result;
}

}  // namespace

std::string
json_frame (const Observation & observation, gint64 monotonic_us,
    gint64 utc_us)
{
  json_t *objects = json_array ();
  for (const Object & object : observation.objects)
    json_array_append_new (objects, json_object_of (object));
  // json_pack copies the strings, so the temporaries need only last for this statement. The
  // reference to objects passes to item, as item's passes to document below.
  json_t *item = json_pack ("{s:s,s:s,s:o}",
      "UtcTime", utc_text (utc_us).c_str (),
      "TimestampMono", std::to_string (monotonic_us).c_str (),
      "Object", objects);
  if (!observation.events.empty ())
    json_object_set_new (item, "ObjectTree",
        json_object_tree (observation.events));
  Json document (json_pack ("{s:s,s:{s:[o]}}", "Source", "VideoAnalytics/Live",
          "Data", "Item", item));
  char *text = json_dumps (document.get (), JSON_COMPACT);
  // json_dumps returns NULL on failure, which the caller sees as an empty string.
  std::string result = text ? text : "";
  free (text);
  return result;
}

}  // namespace livescenes
