#include "rules/ruleengine.h"

#include <algorithm>
#include <unordered_map>

#include "common/xmltext.h"
#include "rules/notification.h"

namespace rules {

namespace {

constexpr gint64 kNever = G_MININT64;

/* Where an object stands against one segment of a rule: the last side it
 * stood strictly on (+1 left, -1 right, 0 none yet), and whether its path
 * has met the segment since. */
struct SegmentState {
  gint8 side = 0;
  bool met = false;
};

struct Segment {
  Point a;
  Point b;
};

/* Twice the signed area of a, b, p: positive when p is left of a → b. */
double
cross (Point a, Point b, Point p)
{
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

int
sign (double value)
{
  return (value > 0) - (value < 0);
}

/* p, on the line through a and b, lies between them. */
bool
within (Point a, Point b, Point p)
{
  return std::min (a.x, b.x) <= p.x && p.x <= std::max (a.x, b.x) &&
      std::min (a.y, b.y) <= p.y && p.y <= std::max (a.y, b.y);
}

/* Whether the closed segments p1 p2 and q1 q2 share a point. */
bool
segments_meet (Point p1, Point p2, Point q1, Point q2)
{
  const int d1 = sign (cross (q1, q2, p1)), d2 = sign (cross (q1, q2, p2));
  const int d3 = sign (cross (p1, p2, q1)), d4 = sign (cross (p1, p2, q2));
  if (d1 * d2 < 0 && d3 * d4 < 0)
    return true;
  return (d1 == 0 && within (q1, q2, p1)) || (d2 == 0 && within (q1, q2, p2))
      || (d3 == 0 && within (p1, p2, q1)) || (d4 == 0 && within (p1, p2, q2));
}

/* Strictly inside the polygon (even-odd rule); a point on its boundary is
 * outside. Most edges are passed over on two comparisons. */
bool
inside (const std::vector<Point> & polygon, Point p)
{
  bool in = false;
  for (size_t i = 0, j = polygon.size () - 1; i < polygon.size (); j = i++) {
    const Point a = polygon[j], b = polygon[i];
    const bool a_above = a.y > p.y, b_above = b.y > p.y;
    if (a_above != b_above) {
      const double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (p.x == x)
        return false;
      in = p.x < x ? !in : in;
    } else if (a.y == p.y && (b.y == p.y ? std::min (a.x, b.x) <= p.x &&
            p.x <= std::max (a.x, b.x) : a.x == p.x)) {
      return false;             /* on a level edge, or on a corner */
    }
  }
  return in;
}

/* One step of an object from previous (null: its first point) to p against
 * a segment: +1 when it crossed to the left side, -1 to the right, else 0. */
int
advance (SegmentState & state, const Segment & segment,
    const Point * previous, Point p)
{
  const int side = sign (cross (segment.a, segment.b, p));
  /* Both ends strictly on one side of the line: the step cannot meet it. */
  if (previous && !state.met && (side == 0 ||
          sign (cross (segment.a, segment.b, *previous)) != side) &&
      segments_meet (*previous, p, segment.a, segment.b))
    state.met = true;
  if (side == 0)
    return 0;
  const int crossed = state.side != 0 && side != state.side && state.met ?
      side : 0;
  state.side = static_cast<gint8> (side);
  state.met = false;
  return crossed;
}

bool
wanted (Direction direction, int crossed)
{
  return direction == Direction::kAny ||
      (direction == Direction::kLeft ? crossed > 0 : crossed < 0);
}

bool
in_filter (const Rule & rule, const std::string & type)
{
  return std::find (rule.class_filter.begin (), rule.class_filter.end (),
      type) != rule.class_filter.end ();
}

/* Whether the object counts for the rule: no ClassFilter, or one of its
 * classes (likely enough, where the rule asks) is in it. */
bool
matches (const Rule & rule, const Frame & frame, const FrameObject & object)
{
  if (rule.class_filter.empty ())
    return true;
  for (size_t i = 0; i < object.class_count; i++) {
    const ObjectClass & each = frame.classes[object.first_class + i];
    if ((!rule.confidence || each.likelihood >= *rule.confidence) &&
        in_filter (rule, each.type))
      return true;
  }
  return false;
}

/* Adds the object's class types that the rule lets through to types, each
 * once. */
void
collect_types (const Rule & rule, const Frame & frame,
    const FrameObject & object, std::vector<const std::string *> &types)
{
  for (size_t i = 0; i < object.class_count; i++) {
    const std::string & type = frame.classes[object.first_class + i].type;
    if (!rule.class_filter.empty () && !in_filter (rule, type))
      continue;
    if (std::none_of (types.begin (), types.end (), [&](const std::string * t) {
          return *t == type;}))
      types.push_back (&type);
  }
}

std::string
joined (const std::vector<const std::string *> &types)
{
  std::string text;
  for (const std::string *type : types)
    text.append (text.empty () ? "" : " ").append (*type);
  return text;
}

std::string
joined (const std::vector<gint64> &ids)
{
  std::string text;
  for (gint64 id : ids)
    text.append (text.empty () ? "" : " ").append (std::to_string (id));
  return text;
}

/* The anchor point in normalised coordinates. */
bool
anchor_of (const Frame & frame, const FrameObject & object, Anchor anchor,
    Point * point)
{
  auto normalised = [&frame](Point p) {
    return frame.has_transformation ? Point {frame.scale.x * p.x +
          frame.translate.x, frame.scale.y * p.y + frame.translate.y} : p;
  };
  if (object.has_box && (anchor == Anchor::kBottom || !object.has_centre)) {
    const Point corner = normalised ({object.box.left, object.box.top});
    const Point other = normalised ({object.box.right, object.box.bottom});
    *point = {(corner.x + other.x) / 2, anchor == Anchor::kBottom ?
          std::min (corner.y, other.y) : (corner.y + other.y) / 2};
    return true;
  }
  if (object.has_centre) {
    *point = normalised (object.centre);
    return true;
  }
  return false;
}

}  // namespace

struct Engine::Impl {
  struct Track {
    Point point {0, 0};
    bool has_point = false;
    bool deleted = false;
    guint64 frame = 0;
    guint64 generation = 0;
    std::vector<SegmentState> segments;
    std::vector<gint64> since;  /* per rule: start of the current stay */
  };

  /* What a property says: the objects, their classes, since when, a
   * count. */
  struct PropertyData {
    std::vector<gint64> ids;
    std::vector<std::string> types;
    gint64 since = kNever;
    gint64 count = 0;
  };

  struct RuleState {
    size_t first_segment = 0;
    std::vector<Segment> segments;
    bool live = false;          /* its property was initialised */
    PropertyData sent;          /* what it said last */
    gint64 count = 0;
    gint64 reported = 0;
    gint64 last_report_us = 0;
    bool reset_known = false;
    gint64 next_reset_us = 0;
  };

  /* One object of the frame being applied, with its track. */
  struct Step {
    const FrameObject *object;
    Track *track;
    bool has_anchor;
    Point anchor;
  };

  /* What one frame's notifications go into. */
  struct Emitter {
    Outcome & outcome;
    const Settings & settings;
    bool declare_tt;
  };

  void switch_configuration (Emitter & emitter, const std::string & utc_time);
  void apply_frame (const Frame & frame, Emitter & emitter);
  void apply_tree (const Frame & frame);
  void follow_objects (const Frame & frame, Anchor anchor);
  void prepare (Track & track);
  void apply_crossings (size_t index, const Frame & frame, Emitter & emitter);
  void apply_presence (size_t index, const Frame & frame, Emitter & emitter);
  void apply_counter (size_t index, const Frame & frame, Emitter & emitter,
      gint64 crossings);
  void report (size_t index, const Frame & frame, Emitter & emitter);
  void render (const Rule & rule, const PropertyData & property);
  void emit (Emitter & emitter, const Rule & rule, const std::string & utc,
      PropertyOperation operation, const GString * data,
      std::vector<gint64> objects);
  void drop_vanished ();
  bool wants_likelihoods () const;

  DocumentReader reader;
  std::shared_ptr<const Configuration> configuration =
      std::make_shared<Configuration> ();
  std::shared_ptr<const Configuration> pending;
  bool has_pending = false;
  std::vector<RuleState> states;
  size_t segment_count = 0;
  guint64 generation = 1;
  std::unordered_map<gint64, Track> tracks;
  std::vector<Step> steps;
  guint64 frame_number = 0;
  std::string last_utc_time;
  Text data {g_string_new (nullptr)};
  /* What the property of the rule being applied says now. */
  std::vector<gint64> ids;
  std::vector<const std::string *> types;
  gint64 since = kNever;
  gint64 count = 0;
};

void
Engine::Impl::emit (Emitter & emitter, const Rule & rule,
    const std::string & utc, PropertyOperation operation, const GString * items,
    std::vector<gint64> objects)
{
  Outcome & outcome = emitter.outcome;
  if (!outcome.events) {
    outcome.events.reset (g_string_sized_new (1024));
    open_event (outcome.events.get (), emitter.declare_tt);
  }
  append_notification (outcome.events.get (), topic_of (rule.type), utc,
      operation, {emitter.settings.video_source,
        emitter.settings.analytics_configuration, rule.name}, items);
  outcome.fired.push_back ( {rule.name, std::move (objects)});
}

/* The old rules' properties that the new set does not hold any more are
 * deleted; each new rule starts afresh, its property to be initialised. */
void
Engine::Impl::switch_configuration (Emitter & emitter,
    const std::string & utc_time)
{
  const Configuration & old = *configuration;
  for (size_t i = 0; i < old.rules.size (); i++) {
    const Rule & rule = old.rules[i];
    if (!states[i].live)
      continue;
    const bool kept = std::any_of (pending->rules.begin (),
        pending->rules.end (), [&](const Rule & each) {
          return each.name == rule.name && each.type == rule.type &&
              each.armed;});
    if (kept)
      continue;
    render (rule, states[i].sent);
    emit (emitter, rule, utc_time, PropertyOperation::kDeleted, data.get (),
        {});
  }
  configuration = std::move (pending);
  has_pending = false;
  states.assign (configuration->rules.size (), RuleState ());
  segment_count = 0;
  for (size_t i = 0; i < configuration->rules.size (); i++) {
    states[i].first_segment = segment_count;
    for (const std::vector<Point> &line : configuration->rules[i].polylines)
      for (size_t k = 1; k < line.size (); k++)
        states[i].segments.push_back ( {line[k - 1], line[k]});
    segment_count += states[i].segments.size ();
  }
  generation++;
}

/* A track's states for the rules in force: its sides from its last point,
 * no stay yet. */
void
Engine::Impl::prepare (Track & track)
{
  track.segments.assign (segment_count, SegmentState ());
  track.since.assign (states.size (), kNever);
  track.generation = generation;
  if (!track.has_point)
    return;
  for (const RuleState & state : states)
    for (size_t k = 0; k < state.segments.size (); k++)
      track.segments[state.first_segment + k].side = static_cast<gint8>
          (sign (cross (state.segments[k].a, state.segments[k].b,
                      track.point)));
}

/* Renames and merges hand a track to the surviving id before the frame's
 * objects are matched (they carry the new ids); deletions end tracks after
 * the frame. */
void
Engine::Impl::apply_tree (const Frame & frame)
{
  auto move = [this](gint64 from, gint64 to) {
    auto node = tracks.extract (from);
    if (node.empty ())
      return;
    tracks.erase (to);
    node.key () = to;
    tracks.insert (std::move (node));
  };
  for (const TreeEvent & event : frame.tree) {
    switch (event.action) {
      case TreeAction::kRename:
        if (!event.from.empty () && !event.to.empty ())
          move (event.from.front (), event.to.front ());
        break;
      case TreeAction::kMerge:
        if (event.to.empty () || tracks.count (event.to.front ()))
          break;
        for (gint64 from : event.from) {
          if (tracks.count (from)) {
            move (from, event.to.front ());
            break;
          }
        }
        break;
      case TreeAction::kDelete:
        for (gint64 id : event.from) {
          auto found = tracks.find (id);
          if (found != tracks.end ())
            found->second.deleted = true;
        }
        break;
      case TreeAction::kSplit:
        break;                  /* the parts start tracks of their own */
    }
  }
}

void
Engine::Impl::follow_objects (const Frame & frame, Anchor anchor)
{
  steps.clear ();
  for (const FrameObject & object : frame.objects) {
    auto [found, created] = tracks.try_emplace (object.id);
    Track & track = found->second;
    /* An id given twice in one frame: the first counts. */
    if (!created && track.frame == frame_number)
      continue;
    if (track.generation != generation)
      prepare (track);
    track.frame = frame_number;
    Step step {&object, &track, false, {0, 0}};
    step.has_anchor = anchor_of (frame, object, anchor, &step.anchor);
    steps.push_back (step);
  }
}

void
Engine::Impl::apply_crossings (size_t index, const Frame & frame,
    Emitter & emitter)
{
  const Rule & rule = configuration->rules[index];
  const RuleState & state = states[index];
  gint64 crossings = 0;
  for (const Step & step : steps) {
    if (!step.has_anchor)
      continue;
    Track & track = *step.track;
    int crossed = 0;
    for (size_t k = 0; k < state.segments.size (); k++) {
      const int each = advance (track.segments[state.first_segment + k],
          state.segments[k], track.has_point ? &track.point : nullptr,
          step.anchor);
      /* Through a corner of the polyline, or over two of its segments in
       * one step: one crossing. */
      if (each && !crossed && (rule.type == RuleType::kOccupancyCounting ||
              wanted (rule.direction, each)))
        crossed = each;
    }
    if (!crossed || !matches (rule, frame, *step.object))
      continue;
    if (rule.type == RuleType::kLineCounting)
      crossings++;
    else if (rule.type == RuleType::kOccupancyCounting)
      crossings += crossed < 0 ? 1 : -1;        /* left to right: in */
    else {
      GString *items = data.get ();
      g_string_truncate (items, 0);
      const std::string id = std::to_string (step.object->id);
      append_item (items, "ObjectId", id.c_str ());
      types.clear ();
      collect_types (rule, frame, *step.object, types);
      if (!types.empty ())
        append_item (items, "ClassTypes", joined (types).c_str ());
      emit (emitter, rule, frame.utc_time, PropertyOperation::kNone, items,
          {step.object->id});
    }
  }
  if (rule.type != RuleType::kLineDetector)
    apply_counter (index, frame, emitter, crossings);
}

/* A counter reports every change, or with a report interval at most once
 * per interval; a reset is reported at once, after the count it ends if
 * that was not reported yet. */
void
Engine::Impl::apply_counter (size_t index, const Frame & frame,
    Emitter & emitter, gint64 crossings)
{
  const Rule & rule = configuration->rules[index];
  RuleState & state = states[index];
  const gint64 now = frame.utc_us;
  auto publish = [&]() {
    ids.clear ();
    types.clear ();
    since = kNever;
    count = state.reported;
    report (index, frame, emitter);
  };
  bool reset = false;
  if (rule.reset_time) {
    reset = state.reset_known && now >= state.next_reset_us;
    if (!state.reset_known || reset)
      state.next_reset_us = next_time_of_day (now, *rule.reset_time);
    state.reset_known = true;
  }
  if (reset) {
    if (state.live && state.count != state.reported) {
      state.reported = state.count;
      publish ();
    }
    state.count = 0;
  }
  state.count += crossings;
  if (reset || !state.live || !rule.report_interval_us ||
      now - state.last_report_us >= *rule.report_interval_us)
    state.reported = state.count;
  publish ();
}

void
Engine::Impl::apply_presence (size_t index, const Frame & frame,
    Emitter & emitter)
{
  const Rule & rule = configuration->rules[index];
  const gint64 now = frame.utc_us;
  const gint64 wait = rule.type == RuleType::kLoiteringDetector ?
      rule.time_threshold_us : rule.type == RuleType::kObjectDetection ?
      rule.dwell_us : 0;
  ids.clear ();
  types.clear ();
  since = kNever;
  count = 0;
  for (const Step & step : steps) {
    gint64 & entered = step.track->since[index];
    const bool in = matches (rule, frame, *step.object) &&
        (rule.field.empty () || (step.has_anchor &&
            inside (rule.field, step.anchor)));
    if (!in) {
      entered = kNever;
      continue;
    }
    if (entered == kNever)
      entered = now;
    if (now - entered < wait)
      continue;
    ids.push_back (step.object->id);
    collect_types (rule, frame, *step.object, types);
    if (since == kNever || entered < since)
      since = entered;
  }
  if (rule.type == RuleType::kObjectDetection) {
    /* The filter's classes that are present, in the filter's order. */
    std::vector<const std::string *> present;
    for (const std::string & type : rule.class_filter)
      if (std::any_of (types.begin (), types.end (), [&](const std::string * t) {
            return *t == type;}))
        present.push_back (&type);
    types.swap (present);
    ids.clear ();
    since = kNever;
  } else {
    /* Sorted, so that the order of the objects in the frame changes
     * nothing. */
    std::sort (ids.begin (), ids.end ());
    std::sort (types.begin (), types.end (), [](const std::string * a,
            const std::string * b) {
          return *a < *b;});
    if (rule.type == RuleType::kFieldDetector)
      since = kNever;
  }
  report (index, frame, emitter);
}

/* A property's data items, into data. */
void
Engine::Impl::render (const Rule & rule, const PropertyData & property)
{
  GString *items = data.get ();
  g_string_truncate (items, 0);
  std::string types_text;
  for (const std::string & type : property.types)
    types_text.append (types_text.empty () ? "" : " ").append (type);
  switch (rule.type) {
    case RuleType::kFieldDetector:
      append_item (items, "IsInside", property.ids.empty () ? "false" :
          "true");
      append_item (items, "ObjectId", joined (property.ids).c_str ());
      if (!property.types.empty ())
        append_item (items, "ClassTypes", types_text.c_str ());
      break;
    case RuleType::kLoiteringDetector:
      append_item (items, "ObjectId", joined (property.ids).c_str ());
      if (property.since != kNever)
        append_item (items, "Since",
            format_date_time (property.since).c_str ());
      if (!property.types.empty ())
        append_item (items, "ClassTypes", types_text.c_str ());
      break;
    case RuleType::kObjectDetection:
      append_item (items, "ClassTypes", types_text.c_str ());
      break;
    default:
      append_item (items, "Count", std::to_string (property.count).c_str ());
      break;
  }
}

/* What the property says now (ids, types, since, count): Initialized the
 * first time, Changed when it differs from what it said last. */
void
Engine::Impl::report (size_t index, const Frame & frame, Emitter & emitter)
{
  RuleState & state = states[index];
  PropertyData & sent = state.sent;
  const bool same = sent.ids == ids && sent.since == since &&
      sent.count == count && sent.types.size () == types.size () &&
      std::equal (types.begin (), types.end (), sent.types.begin (),
      [](const std::string * now, const std::string & before) {
        return *now == before;});
  if (state.live && same)
    return;
  const PropertyOperation operation = state.live ?
      PropertyOperation::kChanged : PropertyOperation::kInitialized;
  sent.ids = ids;
  sent.types.assign (types.size (), std::string ());
  for (size_t i = 0; i < types.size (); i++)
    sent.types[i] = *types[i];
  sent.since = since;
  sent.count = count;
  state.live = true;
  state.last_report_us = frame.utc_us;
  const Rule & rule = configuration->rules[index];
  render (rule, sent);
  emit (emitter, rule, frame.utc_time, operation, data.get (), ids);
}

/* Whether a rule (in force or to come) weighs likelihoods. */
bool
Engine::Impl::wants_likelihoods () const
{
  auto any = [](const std::shared_ptr<const Configuration> &rules) {
    return rules && std::any_of (rules->rules.begin (), rules->rules.end (),
        [](const Rule & rule) {
          return rule.confidence.has_value ();});
  };
  return any (configuration) || (has_pending && any (pending));
}

void
Engine::Impl::drop_vanished ()
{
  for (auto it = tracks.begin (); it != tracks.end ();) {
    if (it->second.frame != frame_number || it->second.deleted)
      it = tracks.erase (it);
    else
      ++it;
  }
}

void
Engine::Impl::apply_frame (const Frame & frame, Emitter & emitter)
{
  frame_number++;
  apply_tree (frame);
  follow_objects (frame, emitter.settings.anchor);
  const Configuration & rules = *configuration;
  for (size_t i = 0; i < rules.rules.size (); i++) {
    const Rule & rule = rules.rules[i];
    if (!rule.armed)
      continue;
    if (rule.polylines.empty ())
      apply_presence (i, frame, emitter);
    else
      apply_crossings (i, frame, emitter);
  }
  for (const Step & step : steps) {
    if (step.has_anchor) {
      step.track->point = step.anchor;
      step.track->has_point = true;
    }
  }
  drop_vanished ();
  last_utc_time = frame.utc_time;
}

Engine::Engine ()
: impl_ (std::make_unique<Impl> ())
{
}

Engine::~Engine () = default;

void
Engine::set_configuration (std::shared_ptr<const Configuration> configuration)
{
  impl_->pending = std::move (configuration);
  impl_->has_pending = true;
}

Outcome
Engine::process (const char *data, size_t size, const Settings & settings)
{
  Impl & impl = *impl_;
  Outcome outcome;
  impl.reader.want (settings.anchor == Anchor::kBottom,
      impl.wants_likelihoods ());
  if (!impl.reader.read (data, size, outcome.error))
    return outcome;
  outcome.readable = true;
  outcome.at = impl.reader.insertion_point ();
  Impl::Emitter emitter {outcome, settings, !outcome.at.binds_tt};
  for (size_t i = 0; i < impl.reader.frame_count (); i++) {
    const Frame & frame = impl.reader.frame (i);
    if (!frame.has_utc) {
      outcome.untimed_frames++;
      continue;
    }
    if (impl.has_pending)
      impl.switch_configuration (emitter, frame.utc_time);
    impl.apply_frame (frame, emitter);
  }
  if (outcome.events)
    close_event (outcome.events.get ());
  return outcome;
}

Outcome
Engine::finish (const Settings & settings)
{
  Impl & impl = *impl_;
  Outcome outcome;
  outcome.readable = true;
  Impl::Emitter emitter {outcome, settings, false};
  const Configuration & rules = *impl.configuration;
  for (size_t i = 0; i < rules.rules.size (); i++) {
    Impl::RuleState & state = impl.states[i];
    if (!state.live)
      continue;
    if (!outcome.events) {
      outcome.events.reset (g_string_new ("<tt:MetadataStream xmlns:tt=\""
              "http://www.onvif.org/ver10/schema\">"));
      open_event (outcome.events.get (), false);
    }
    impl.render (rules.rules[i], state.sent);
    impl.emit (emitter, rules.rules[i], impl.last_utc_time,
        PropertyOperation::kDeleted, impl.data.get (), {});
    Impl::RuleState fresh;
    fresh.first_segment = state.first_segment;
    fresh.segments = std::move (state.segments);
    state = std::move (fresh);
  }
  if (outcome.events) {
    close_event (outcome.events.get ());
    xmltext::append (outcome.events.get (), "</tt:MetadataStream>");
  }
  impl.tracks.clear ();
  return outcome;
}

std::string
with_events (std::string_view document, const Outcome & outcome)
{
  if (!outcome.events)
    return std::string (document);
  std::string result (document.substr (0, outcome.at.offset));
  result.append (outcome.events->str, outcome.events->len);
  result.append (document.substr (outcome.at.offset));
  return result;
}

}  // namespace rules
