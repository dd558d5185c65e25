/* Drawing a rules configuration: lines with the sides they count, fields. */
#include "draw/drawstyle.h"
#include "draw/onvifdraw.h"

#include <cmath>

namespace onvifdraw {

namespace {

/* The rules' own colours, apart from the objects': white lines, fields a
 * pale blue. */
constexpr Colour kLineColour {0.97, 0.97, 0.97};
constexpr Colour kFieldColour {0.55, 0.75, 1.00};

void
dark_under (cairo_t * cr, const Style & style)
{
  cairo_save (cr);
  cairo_set_source_rgba (cr, 0, 0, 0, 0.6);
  cairo_set_line_width (cr, 3 * style.line);
  cairo_stroke_preserve (cr);
  cairo_restore (cr);
}

/* An arrow from the segment's middle to one side: side +1 is the left seen
 * walking from a to b (in ONVIF's coordinates, y upwards). */
void
arrow (cairo_t * cr, const Mapping & to, const Style & style, Point a,
    Point b, int side)
{
  const Pixel from {to.x ((a.x + b.x) / 2), to.y ((a.y + b.y) / 2)};
  /* The left normal in pixels: y grows downwards there. */
  double nx = (to.y (b.y) - to.y (a.y)), ny = -(to.x (b.x) - to.x (a.x));
  const double length = std::hypot (nx, ny);
  if (length == 0)
    return;
  const double reach = 4 * style.font / 3;
  nx = nx / length * side;
  ny = ny / length * side;
  const Pixel tip {from.x + nx * reach, from.y + ny * reach};
  const double head = style.font / 2;
  cairo_move_to (cr, from.x, from.y);
  cairo_line_to (cr, tip.x, tip.y);
  cairo_move_to (cr, tip.x - nx * head - ny * head / 1.5,
      tip.y - ny * head + nx * head / 1.5);
  cairo_line_to (cr, tip.x, tip.y);
  cairo_line_to (cr, tip.x - nx * head + ny * head / 1.5,
      tip.y - ny * head - nx * head / 1.5);
  dark_under (cr, style);
  cairo_stroke (cr);
}

void
draw_line_rule (cairo_t * cr, const Mapping & to, const Style & style,
    const rules::Rule & rule)
{
  set_colour (cr, kLineColour);
  cairo_set_line_width (cr, style.line);
  for (const std::vector<rules::Point> &line : rule.polylines) {
    cairo_new_path (cr);
    for (const rules::Point & p : line)
      cairo_line_to (cr, to.x (p.x), to.y (p.y));
    dark_under (cr, style);
    cairo_stroke (cr);
    /* Occupancy counts in to the right; a line of Any both ways. */
    const bool both = rule.type != rules::RuleType::kOccupancyCounting &&
        rule.direction == rules::Direction::kAny;
    const int side = rule.type == rules::RuleType::kOccupancyCounting ||
        rule.direction == rules::Direction::kRight ? -1 : 1;
    for (size_t k = 1; k < line.size (); k++) {
      const Point a {line[k - 1].x, line[k - 1].y};
      const Point b {line[k].x, line[k].y};
      arrow (cr, to, style, a, b, side);
      if (both)
        arrow (cr, to, style, a, b, -side);
    }
  }
}

void
draw_field_rule (cairo_t * cr, const Mapping & to, const Style & style,
    const rules::Rule & rule)
{
  cairo_new_path (cr);
  for (const rules::Point & p : rule.field)
    cairo_line_to (cr, to.x (p.x), to.y (p.y));
  cairo_close_path (cr);
  set_colour (cr, kFieldColour, 0.18);
  cairo_fill_preserve (cr);
  set_colour (cr, kFieldColour);
  cairo_set_line_width (cr, style.line);
  cairo_stroke (cr);
}

/* The rule's name by the first point of its geometry. */
void
draw_name (cairo_t * cr, const Mapping & to, const Style & style,
    const rules::Rule & rule)
{
  const rules::Point & first = rule.field.empty () ?
      rule.polylines.front ().front () : rule.field.front ();
  const std::string text = shortened (rule.name, 40);
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  cairo_text_extents_t extents;
  cairo_text_extents (cr, text.c_str (), &extents);
  const Plate plate = Plate {to.x (first.x) + style.pad, to.y (first.y) +
    style.pad, extents.x_advance + 2 * style.pad, font.ascent + font.descent +
    2 * style.pad}.within (to.width, to.height);
  draw_text_plate (cr, style, plate, text, rule.field.empty () ? kLineColour :
      kFieldColour);
}

}  // namespace

void
draw_rules (cairo_t * cr, int width, int height,
    const rules::Configuration & rules)
{
  if (width <= 0 || height <= 0)
    return;
  const Style style (width, height);
  const Mapping to {static_cast<double> (width), static_cast<double> (height)};
  cairo_save (cr);
  cairo_set_line_cap (cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join (cr, CAIRO_LINE_JOIN_ROUND);
  cairo_select_font_face (cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
      CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size (cr, style.font);
  /* Fields first, lines over them, names over both. */
  for (const rules::Rule & rule : rules.rules)
    if (!rule.field.empty ())
      draw_field_rule (cr, to, style, rule);
  for (const rules::Rule & rule : rules.rules)
    if (!rule.polylines.empty ())
      draw_line_rule (cr, to, style, rule);
  for (const rules::Rule & rule : rules.rules)
    if (!rule.field.empty () || !rule.polylines.empty ())
      draw_name (cr, to, style, rule);
  cairo_restore (cr);
}

}  // namespace onvifdraw
