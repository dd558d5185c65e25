/* Drawing of ONVIF analytics documents as pictures.
 *
 * Takes one document as the converters write it (a tt:VideoAnalytics, bare
 * tt:Frame elements, or a complete tt:MetadataStream) and draws what it
 * describes onto a cairo context: for every object of every frame its
 * bounding box, its polygon, its centre of gravity as a cross and a label
 * with its ObjectId and first class type, with a light halo where one of
 * the document's rule events names it; the object trees' events and the
 * rule events as a short list in the top left corner. draw_rules draws a
 * rules configuration: its lines with the sides they count, its fields. The background is left as it is, so
 * the same drawing serves a blank picture and an overlay on video.
 *
 * ONVIF coordinates are normalised (-1 to 1, y upwards) and map onto a
 * picture of width w and height h as x = (X + 1) / 2 * w, y = (1 - Y) / 2 * h.
 * An object keeps its colour, chosen from its ObjectId, from frame to frame.
 * Strokes and labels stay inside the picture, and a label moves aside
 * rather than cover one placed before it (larger boxes' first).
 *
 * parse lives in onvifparse.cpp (document to Picture, libxml2 only), draw
 * in onvifdraw.cpp (Picture to cairo). */
#ifndef __ONVIFDRAW_H__
#define __ONVIFDRAW_H__

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rulesconfig.h"

namespace onvifdraw {

struct Colour {
  double red;
  double green;
  double blue;
};

/* The dark grey of a blank preview picture. Every object colour stands out
 * from it with a contrast ratio of at least 4.5:1. */
constexpr Colour kDarkBackground {0.13, 0.14, 0.16};

/* A position in ONVIF's normalised coordinates. */
struct Point {
  double x;
  double y;
};

struct Box {
  double left;
  double top;
  double right;
  double bottom;
};

/* One tt:Object, with the parts of its shape that the document gives. */
struct Object {
  std::string id;               /* the ObjectId text, "" when absent */
  std::string class_type;       /* the first class type, "" when none */
  std::optional<Box> box;
  std::vector<Point> polygon;
  std::optional<Point> centre;
  bool marked = false;          /* named by a rule event of the document */
};

/* What a document shows: its objects in document order, and one line of
 * text per object-tree event ("split 3 → 6, 7") and per rule event
 * ("Doorway: Crossed 3"). */
struct Picture {
  std::vector<Object> objects;
  std::vector<std::string> events;
};

/* Reads a document (UTF-8, with or without an XML declaration; the prefix
 * tt need not be declared). Returns nothing and sets error to a one-line
 * reason when it is not well-formed XML or not an ONVIF analytics document. */
std::optional<Picture> parse (std::string_view document, std::string & error);

/* Draws a picture onto cr, whose surface is width × height pixels. */
void draw (cairo_t * cr, int width, int height, const Picture & picture);

/* parse, then draw; draws nothing and returns false with the error set when
 * the document does not parse. */
bool draw_document (cairo_t * cr, int width, int height,
    std::string_view document, std::string & error);

/* Draws the rules' geometry onto cr: each line with an arrow to the side
 * whose crossings it counts (both sides for Any), each field shaded, each
 * with its rule's name; rules without geometry draw nothing. Draw it before
 * the document, so that the objects lie on top. */
void draw_rules (cairo_t * cr, int width, int height,
    const rules::Configuration & rules);

/* The colour of an object, the same for the same ObjectId every time. */
Colour colour_of (std::string_view object_id);

}  // namespace onvifdraw

#endif /* __ONVIFDRAW_H__ */
