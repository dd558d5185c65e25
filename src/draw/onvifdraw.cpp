/* Drawing a Picture onto a cairo context. */
#include "draw/onvifdraw.h"
#include "draw/drawstyle.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace onvifdraw {

namespace {

/* Bright colours that stand out on video, on each other and on the dark
 * background (a contrast ratio of at least 4.5:1 against it). */
constexpr std::array<Colour, 10> kPalette = { {
    {1.00, 0.30, 0.40}, {0.24, 0.71, 0.29}, {1.00, 0.88, 0.10},
    {0.40, 0.58, 1.00}, {0.96, 0.51, 0.19}, {0.26, 0.83, 0.96},
    {0.94, 0.20, 0.90}, {0.75, 0.94, 0.27}, {0.98, 0.75, 0.83},
    {0.86, 0.75, 1.00},
} };

constexpr std::size_t kMaxEventLines = 6;
/* Past this many labels a picture is full of them anyway: the rest take
 * their first place unsearched, so that drawing stays linear. */
constexpr std::size_t kMaxPlacedLabels = 256;
constexpr std::size_t kMaxLabelBytes = 40;

/* Where the centre line of a stroke may run so that the whole stroke stays
 * in the picture: half a line width in from each edge. An outline that
 * leaves the picture runs along its edge there. */
struct Inside {
  Inside (const Mapping & to, const Style & style)
  :  left (style.line / 2), top (style.line / 2),
     right (to.width - style.line / 2), bottom (to.height - style.line / 2)
  {
  }
  double left, top, right, bottom;
  double x (double px) const { return std::clamp (px, left, right); }
  double y (double py) const { return std::clamp (py, top, bottom); }
};

/* The polygon's part on the kept side of one straight edge of the picture
 * (one step of Sutherland–Hodgman clipping). */
std::vector<Pixel>
cut (const std::vector<Pixel> & polygon, double Pixel::*along, double limit,
    bool keep_above)
{
  auto kept = [&](const Pixel & p) {
    return keep_above ? p.*along >= limit : p.*along <= limit;
  };
  auto crossing = [&](const Pixel & a, const Pixel & b) {
    const double t = (limit - a.*along) / (b.*along - a.*along);
    return Pixel {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
  };
  std::vector<Pixel> out;
  for (std::size_t i = 0; i < polygon.size (); ++i) {
    const Pixel & a = polygon[(i + polygon.size () - 1) % polygon.size ()];
    const Pixel & b = polygon[i];
    if (kept (b) != kept (a))
      out.push_back (crossing (a, b));
    if (kept (b))
      out.push_back (b);
  }
  return out;
}

std::vector<Pixel>
clipped (std::vector<Pixel> polygon, const Inside & inside)
{
  polygon = cut (polygon, &Pixel::x, inside.left, true);
  polygon = cut (polygon, &Pixel::x, inside.right, false);
  polygon = cut (polygon, &Pixel::y, inside.top, true);
  return cut (polygon, &Pixel::y, inside.bottom, false);
}

/* A box's edges in pixels, held inside the picture; nothing when no part of
 * the box is in the picture. */
std::optional<Box>
visible_box (const Mapping & to, const Inside & inside, const Box & b)
{
  const double left = to.x (b.left), right = to.x (b.right);
  const double top = to.y (b.top), bottom = to.y (b.bottom);
  if (std::max (left, right) < 0 || std::min (left, right) > to.width ||
      std::max (top, bottom) < 0 || std::min (top, bottom) > to.height)
    return std::nullopt;
  return Box {inside.x (left), inside.y (top), inside.x (right),
    inside.y (bottom)};
}

void
draw_shapes (cairo_t * cr, const Mapping & to, const Style & style,
    const Object & object, double alpha)
{
  const Inside inside (to, style);
  set_colour (cr, colour_of (object.id), alpha);
  cairo_set_line_width (cr, style.line);
  if (object.polygon.size () >= 2) {
    std::vector<Pixel> outline;
    for (const Point & p : object.polygon)
      outline.push_back ({to.x (p.x), to.y (p.y)});
    outline = clipped (std::move (outline), inside);
    if (!outline.empty ()) {
      cairo_new_path (cr);
      for (const Pixel & p : outline)
        cairo_line_to (cr, p.x, p.y);
      cairo_close_path (cr);
      cairo_stroke (cr);
    }
  }
  if (object.box)
    if (std::optional<Box> b = visible_box (to, inside, *object.box)) {
      cairo_rectangle (cr, b->left, b->top, b->right - b->left,
          b->bottom - b->top);
      if (object.marked) {
        /* A light halo under the outline: a rule event names it. */
        cairo_save (cr);
        cairo_set_source_rgba (cr, 1, 1, 1, 0.85 * alpha);
        cairo_set_line_width (cr, 3 * style.line);
        cairo_stroke_preserve (cr);
        cairo_restore (cr);
      }
      cairo_stroke (cr);
    }
  if (object.centre) {
    const double x = to.x (object.centre->x), y = to.y (object.centre->y);
    if (x >= 0 && x <= to.width && y >= 0 && y <= to.height) {
      cairo_move_to (cr, inside.x (x - style.arm), inside.y (y));
      cairo_line_to (cr, inside.x (x + style.arm), inside.y (y));
      cairo_move_to (cr, inside.x (x), inside.y (y - style.arm));
      cairo_line_to (cr, inside.x (x), inside.y (y + style.arm));
      cairo_stroke (cr);
    }
  }
}

/* An object's label, with the places it may take in the order preferred. */
struct Label {
  std::string text;
  Colour colour;
  double width;
  std::vector<double> tops;
  double left;
};

/* The label sits on the box's top edge (the part of the box in the
 * picture), outside the box where the picture has room above it, else just
 * inside, which is also where a label that would cover another one goes.
 * Without a box it sits by the centre or the polygon's first point. */
std::optional<Label>
label_of (cairo_t * cr, const Mapping & to, const Style & style,
    const Object & object, double plate)
{
  Label label;
  label.text = object.id.empty () ? "?" : object.id;
  if (!object.class_type.empty ())
    label.text += " " + object.class_type;
  label.text = shortened (label.text, kMaxLabelBytes);
  label.colour = colour_of (object.id);
  cairo_text_extents_t extents;
  cairo_text_extents (cr, label.text.c_str (), &extents);
  label.width = extents.x_advance + 2 * style.pad;

  /* An object wholly outside the picture has no label at its edge. */
  if (object.box) {
    std::optional<Box> box = visible_box (to, Inside (to, style), *object.box);
    if (!box)
      return std::nullopt;
    label.left = std::min (box->left, box->right) - style.line / 2;
    const double edge = std::min (box->top, box->bottom) - style.line / 2;
    if (edge - plate >= 0)
      label.tops.push_back (edge - plate);
    label.tops.push_back (edge + style.line);
  } else if (object.centre || !object.polygon.empty ()) {
    const Point & p = object.centre ? *object.centre : object.polygon.front ();
    const double x = to.x (p.x), y = to.y (p.y);
    if (x < 0 || x > to.width || y < 0 || y > to.height)
      return std::nullopt;
    label.left = x + style.arm + style.line;
    label.tops.push_back (y - plate / 2);
  } else {
    return std::nullopt;
  }
  return label;
}

/* The first of the label's places that covers no plate placed before it;
 * else the last one moved down past the plates it covers, while the picture
 * has room; else its first place. */
Plate
place (const Label & label, double plate, const Mapping & to,
    const std::vector<Plate> & placed)
{
  auto free = [&](const Plate & p) {
    return std::none_of (placed.begin (), placed.end (),
        [&](const Plate & other) { return p.overlaps (other); });
  };
  auto at = [&](double top) {
    return Plate {label.left, top, label.width, plate}.within (to.width,
        to.height);
  };
  for (double top : label.tops)
    if (Plate p = at (top); free (p))
      return p;
  Plate p = at (label.tops.back ());
  while (p.top + plate <= to.height) {
    double below = p.top;
    for (const Plate & other : placed)
      if (p.overlaps (other))
        below = std::max (below, other.top + other.height);
    if (below + plate > to.height)
      break;
    p.top = below;
    if (free (p))
      return p;
  }
  return at (label.tops.front ());
}

/* Box area in pixels, 0 without a box: enclosing objects come first. */
double
area_of (const Mapping & to, const Object & object)
{
  if (!object.box)
    return 0;
  const Box & b = *object.box;
  return std::fabs ((to.x (b.right) - to.x (b.left)) *
      (to.y (b.bottom) - to.y (b.top)));
}

/* The labels of the given objects, larger boxes first, so that an object
 * nested in another one gives way to its parent's label rather than
 * covering it. */
void
draw_labels (cairo_t * cr, const Mapping & to, const Style & style,
    const std::vector<const Object *> & objects, std::vector<Plate> placed)
{
  std::vector<const Object *> order = objects;
  std::stable_sort (order.begin (), order.end (),
      [&](const Object * a, const Object * b) {
        return area_of (to, *a) > area_of (to, *b);
      });
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  const double plate = font.ascent + font.descent + 2 * style.pad;
  const std::size_t most_placed = placed.size () + kMaxPlacedLabels;
  for (const Object *object : order)
    if (std::optional<Label> label = label_of (cr, to, style, *object,
            plate)) {
      const Plate where = placed.size () < most_placed ?
          place (*label, plate, to, placed) :
          Plate {label->left, label->tops.front (), label->width,
            plate}.within (to.width, to.height);
      if (placed.size () < most_placed)
        placed.push_back (where);
      draw_text_plate (cr, style, where, label->text, label->colour);
    }
}

/* The lines of the event list, at most kMaxEventLines. */
std::vector<std::string>
event_lines (const std::vector<std::string> & events)
{
  std::vector<std::string> lines;
  const std::size_t shown = events.size () <= kMaxEventLines ?
      events.size () : kMaxEventLines - 1;
  for (std::size_t i = 0; i < shown; ++i)
    lines.push_back (shortened (events[i], kMaxLabelBytes));
  if (shown < events.size ())
    lines.push_back ("+" + std::to_string (events.size () - shown) + " more");
  return lines;
}

/* The event list's plate in the top-left corner; empty without events. */
Plate
events_plate (cairo_t * cr, const Style & style,
    const std::vector<std::string> & lines)
{
  if (lines.empty ())
    return Plate {0, 0, 0, 0};
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  double widest = 0;
  for (const std::string & line : lines) {
    cairo_text_extents_t extents;
    cairo_text_extents (cr, line.c_str (), &extents);
    widest = std::max (widest, extents.x_advance);
  }
  return Plate {style.pad, style.pad, widest + 2 * style.pad,
    (font.ascent + font.descent) * lines.size () + 2 * style.pad};
}

void
draw_events (cairo_t * cr, const Style & style,
    const std::vector<std::string> & lines, const Plate & plate)
{
  if (lines.empty ())
    return;
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  const double line_height = font.ascent + font.descent;
  cairo_rectangle (cr, plate.left, plate.top, plate.width, plate.height);
  cairo_set_source_rgba (cr, 0, 0, 0, 0.6);
  cairo_fill (cr);
  cairo_set_source_rgb (cr, 0.95, 0.95, 0.95);
  for (std::size_t i = 0; i < lines.size (); ++i) {
    cairo_move_to (cr, 2 * style.pad,
        2 * style.pad + font.ascent + line_height * i);
    cairo_show_text (cr, lines[i].c_str ());
  }
}

}  // namespace

void
draw (cairo_t * cr, int width, int height, const Picture & picture)
{
  if (width <= 0 || height <= 0)
    return;
  const Style style (width, height);
  const Mapping to {static_cast<double> (width), static_cast<double> (height)};
  cairo_save (cr);
  cairo_set_line_cap (cr, CAIRO_LINE_CAP_BUTT);
  /* A sharp corner of an outline would grow a spike past its vertex. */
  cairo_set_line_join (cr, CAIRO_LINE_JOIN_ROUND);
  cairo_select_font_face (cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
      CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size (cr, style.font);
  /* An object that a later frame of the document shows again is a faint
   * trail without a label; labels come after every shape, so that no
   * outline crosses one. */
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < picture.objects.size (); ++i)
    last[picture.objects[i].id] = i;
  auto is_latest = [&](std::size_t i) {
    return last[picture.objects[i].id] == i;
  };
  for (std::size_t i = 0; i < picture.objects.size (); ++i)
    draw_shapes (cr, to, style, picture.objects[i], is_latest (i) ? 1.0 : 0.4);
  std::vector<const Object *> labelled;
  for (std::size_t i = 0; i < picture.objects.size (); ++i)
    if (is_latest (i))
      labelled.push_back (&picture.objects[i]);
  /* The event list's corner is taken before any label looks for a place. */
  const std::vector<std::string> lines = event_lines (picture.events);
  const Plate events = events_plate (cr, style, lines);
  std::vector<Plate> taken;
  if (!lines.empty ())
    taken.push_back (events);
  draw_labels (cr, to, style, labelled, std::move (taken));
  draw_events (cr, style, lines, events);
  cairo_restore (cr);
}

bool
draw_document (cairo_t * cr, int width, int height, std::string_view document,
    std::string & error)
{
  std::optional<Picture> picture = parse (document, error);
  if (!picture)
    return false;
  draw (cr, width, height, *picture);
  return true;
}

Colour
colour_of (std::string_view object_id)
{
  /* Numeric ids, the usual case, give neighbours different colours. */
  long long number = 0;
  auto [end, status] = std::from_chars (object_id.data (),
      object_id.data () + object_id.size (), number);
  std::uint64_t hash;
  if (!object_id.empty () && status == std::errc () &&
      end == object_id.data () + object_id.size ()) {
    hash = static_cast<std::uint64_t> (number);
  } else {
    hash = 14695981039346656037u;       /* FNV-1a */
    for (unsigned char c : object_id)
      hash = (hash ^ c) * 1099511628211u;
  }
  return kPalette[hash % kPalette.size ()];
}

}  // namespace onvifdraw
