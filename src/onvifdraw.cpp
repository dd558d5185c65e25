/* Drawing a Picture onto a cairo context. */
#include "onvifdraw.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace onvifdraw {

namespace {

/* Bright colours that stand out on video and on each other. */
constexpr std::array<Colour, 10> kPalette = { {
    {0.90, 0.10, 0.29}, {0.24, 0.71, 0.29}, {1.00, 0.88, 0.10},
    {0.26, 0.39, 0.85}, {0.96, 0.51, 0.19}, {0.26, 0.83, 0.96},
    {0.94, 0.20, 0.90}, {0.75, 0.94, 0.27}, {0.98, 0.75, 0.83},
    {0.86, 0.75, 1.00},
} };

constexpr std::size_t kMaxEventLines = 6;
constexpr std::size_t kMaxLabelBytes = 40;

/* Sizes that follow the picture, so that a preview and a video frame look
 * alike. */
struct Style {
  explicit Style (int width, int height)
  :  line (std::max (1.0, std::round (std::min (width, height) / 180.0))),
     arm (2 * line + 3),
     font (std::max (8.0, std::min (width, height) / 28.0)),
     pad (std::max (2.0, font / 5))
  {
  }
  double line;                  /* stroke width */
  double arm;                   /* half the length of the centre cross */
  double font;                  /* text size */
  double pad;                   /* room around text */
};

/* Maps ONVIF coordinates onto the picture. Far-away values are held a few
 * pictures away, so that cairo's fixed-point paths stay exact. */
struct Mapping {
  double width;
  double height;
  double x (double onvif_x) const
  {
    return (std::clamp (onvif_x, -9.0, 9.0) + 1) / 2 * width;
  }
  double y (double onvif_y) const
  {
    return (1 - std::clamp (onvif_y, -9.0, 9.0)) / 2 * height;
  }
};

void
set_colour (cairo_t * cr, const Colour & colour, double alpha = 1.0)
{
  cairo_set_source_rgba (cr, colour.red, colour.green, colour.blue, alpha);
}

/* At most max_bytes of text, cut between characters, with an ellipsis. */
std::string
shortened (const std::string & text, std::size_t max_bytes)
{
  if (text.size () <= max_bytes)
    return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char> (text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr (0, cut) + "…";
}

void
draw_shapes (cairo_t * cr, const Mapping & to, const Style & style,
    const Object & object, double alpha)
{
  set_colour (cr, colour_of (object.id), alpha);
  cairo_set_line_width (cr, style.line);
  if (object.polygon.size () >= 2) {
    cairo_new_path (cr);
    for (const Point & p : object.polygon)
      cairo_line_to (cr, to.x (p.x), to.y (p.y));
    cairo_close_path (cr);
    cairo_stroke (cr);
  }
  if (object.box) {
    const Box & b = *object.box;
    cairo_rectangle (cr, to.x (b.left), to.y (b.top),
        to.x (b.right) - to.x (b.left), to.y (b.bottom) - to.y (b.top));
    cairo_stroke (cr);
  }
  if (object.centre) {
    double x = to.x (object.centre->x), y = to.y (object.centre->y);
    cairo_move_to (cr, x - style.arm, y);
    cairo_line_to (cr, x + style.arm, y);
    cairo_move_to (cr, x, y - style.arm);
    cairo_line_to (cr, x, y + style.arm);
    cairo_stroke (cr);
  }
}

/* Text on a dark plate whose top left corner is at (x, top). */
void
draw_text_plate (cairo_t * cr, const Style & style, double x, double top,
    const std::string & text, const Colour & colour)
{
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  cairo_text_extents_t extents;
  cairo_text_extents (cr, text.c_str (), &extents);
  cairo_rectangle (cr, x, top, extents.x_advance + 2 * style.pad,
      font.ascent + font.descent + 2 * style.pad);
  cairo_set_source_rgba (cr, 0, 0, 0, 0.6);
  cairo_fill (cr);
  set_colour (cr, colour);
  cairo_move_to (cr, x + style.pad, top + style.pad + font.ascent);
  cairo_show_text (cr, text.c_str ());
}

/* The label sits on the box's top edge, outside the box where the picture
 * has room above it, else just inside. Without a box it sits by the centre
 * or the polygon's first point. */
void
draw_label (cairo_t * cr, const Mapping & to, const Style & style,
    const Object & object)
{
  std::string text = object.id.empty () ? "?" : object.id;
  if (!object.class_type.empty ())
    text += " " + object.class_type;
  text = shortened (text, kMaxLabelBytes);

  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  const double plate = font.ascent + font.descent + 2 * style.pad;
  double x, top;
  if (object.box) {
    const Box & b = *object.box;
    x = std::min (to.x (b.left), to.x (b.right)) - style.line / 2;
    double edge = std::min (to.y (b.top), to.y (b.bottom)) - style.line / 2;
    top = edge - plate >= 0 ? edge - plate : edge + style.line;
  } else if (object.centre || !object.polygon.empty ()) {
    const Point & p = object.centre ? *object.centre : object.polygon.front ();
    x = to.x (p.x) + style.arm + style.line;
    top = to.y (p.y) - plate / 2;
  } else {
    return;
  }
  draw_text_plate (cr, style, x, top, text, colour_of (object.id));
}

void
draw_events (cairo_t * cr, const Style & style,
    const std::vector<std::string> & events)
{
  if (events.empty ())
    return;
  std::vector<std::string> lines;
  const std::size_t shown = events.size () <= kMaxEventLines ?
      events.size () : kMaxEventLines - 1;
  for (std::size_t i = 0; i < shown; ++i)
    lines.push_back (shortened (events[i], kMaxLabelBytes));
  if (shown < events.size ())
    lines.push_back ("+" + std::to_string (events.size () - shown) + " more");

  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  double widest = 0;
  for (const std::string & line : lines) {
    cairo_text_extents_t extents;
    cairo_text_extents (cr, line.c_str (), &extents);
    widest = std::max (widest, extents.x_advance);
  }
  const double line_height = font.ascent + font.descent;
  cairo_rectangle (cr, style.pad, style.pad, widest + 2 * style.pad,
      line_height * lines.size () + 2 * style.pad);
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
  for (std::size_t i = 0; i < picture.objects.size (); ++i)
    if (is_latest (i))
      draw_label (cr, to, style, picture.objects[i]);
  draw_events (cr, style, picture.events);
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
