/* What the drawings of documents and of rules share: sizes that follow the
 * picture, the mapping of ONVIF's coordinates onto it, colours and text
 * plates. Internal to src/draw/. */
#ifndef __DRAWSTYLE_H__
#define __DRAWSTYLE_H__

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "draw/onvifdraw.h"

namespace onvifdraw {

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

struct Pixel {
  double x;
  double y;
};

inline void
set_colour (cairo_t * cr, const Colour & colour, double alpha = 1.0)
{
  cairo_set_source_rgba (cr, colour.red, colour.green, colour.blue, alpha);
}

/* At most max_bytes of text, cut between characters, with an ellipsis. */
inline std::string
shortened (const std::string & text, std::size_t max_bytes)
{
  if (text.size () <= max_bytes)
    return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char> (text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr (0, cut) + "…";
}

/* A text plate's place in the picture. */
struct Plate {
  double left;
  double top;
  double width;
  double height;
  bool overlaps (const Plate & other) const
  {
    return left < other.left + other.width && other.left < left + width &&
        top < other.top + other.height && other.top < top + height;
  }
  /* Moved as little as needed to lie in a picture of that size. */
  Plate within (double picture_width, double picture_height) const
  {
    return {std::clamp (left, 0.0, std::max (0.0, picture_width - width)),
      std::clamp (top, 0.0, std::max (0.0, picture_height - height)), width,
      height};
  }
};

/* Text on a dark plate. */
inline void
draw_text_plate (cairo_t * cr, const Style & style, const Plate & plate,
    const std::string & text, const Colour & colour)
{
  cairo_font_extents_t font;
  cairo_font_extents (cr, &font);
  cairo_rectangle (cr, plate.left, plate.top, plate.width, plate.height);
  cairo_set_source_rgba (cr, 0, 0, 0, 0.6);
  cairo_fill (cr);
  set_colour (cr, colour);
  cairo_move_to (cr, plate.left + style.pad, plate.top + style.pad +
      font.ascent);
  cairo_show_text (cr, text.c_str ());
}

}  // namespace onvifdraw

#endif /* __DRAWSTYLE_H__ */
