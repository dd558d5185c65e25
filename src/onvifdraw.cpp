#include "onvifdraw.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace onvifdraw {

namespace {

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

/* ---- Reading the document ---------------------------------------------- */

struct DocFree {
  void operator() (xmlDoc * doc) const { xmlFreeDoc (doc); }
};
struct ContextFree {
  void operator() (xmlParserCtxt * context) const { xmlFreeParserCtxt (context); }
};
struct XmlFree {
  void operator() (xmlChar * text) const { xmlFree (text); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;
using Text = std::unique_ptr<xmlChar, XmlFree>;

bool
is_space (char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view
trimmed (std::string_view text)
{
  while (!text.empty () && is_space (text.front ()))
    text.remove_prefix (1);
  while (!text.empty () && is_space (text.back ()))
    text.remove_suffix (1);
  return text;
}

/* The document without a byte-order mark and XML declaration, which cannot
 * stand inside the element that binds tt around it. */
std::string_view
content_of (std::string_view document)
{
  if (document.substr (0, 3) == "\xEF\xBB\xBF")
    document.remove_prefix (3);
  std::string_view start = trimmed (document);
  if (start.size () > 5 && start.substr (0, 5) == "<?xml" &&
      (is_space (start[5]) || start[5] == '?')) {
    std::size_t end = start.find ("?>");
    if (end != std::string_view::npos)
      return start.substr (end + 2);
  }
  return document;
}

bool
is_onvif (const xmlNode * node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
      xmlStrEqual (node->ns->href, BAD_CAST kOnvifNamespace) &&
      xmlStrEqual (node->name, BAD_CAST name);
}

const xmlNode *
first_child (const xmlNode * parent, const char *name)
{
  for (const xmlNode *child = parent ? parent->children : nullptr; child;
      child = child->next)
    if (is_onvif (child, name))
      return child;
  return nullptr;
}

template <typename Visit>
void
each_child (const xmlNode * parent, const char *name, Visit visit)
{
  for (const xmlNode *child = parent->children; child; child = child->next)
    if (is_onvif (child, name))
      visit (child);
}

std::optional<std::string>
attribute (const xmlNode * node, const char *name)
{
  Text value (xmlGetNoNsProp (node, BAD_CAST name));
  if (!value)
    return std::nullopt;
  return std::string (reinterpret_cast<const char *> (value.get ()));
}

std::string
text_of (const xmlNode * node)
{
  Text content (xmlNodeGetContent (node));
  if (!content)
    return "";
  return std::string (trimmed (reinterpret_cast<const char *> (content.get ())));
}

/* An xs:float attribute, read whatever the process locale; an absent,
 * malformed or non-finite value gives nothing. */
std::optional<double>
number (const xmlNode * node, const char *name)
{
  std::optional<std::string> value = attribute (node, name);
  if (!value)
    return std::nullopt;
  std::string_view text = trimmed (*value);
  if (!text.empty () && text.front () == '+')
    text.remove_prefix (1);
  double result = 0;
  auto [end, status] = std::from_chars (text.data (), text.data () + text.size (),
      result);
  if (status != std::errc () || end != text.data () + text.size () ||
      !std::isfinite (result))
    return std::nullopt;
  return result;
}

std::optional<Point>
point (const xmlNode * node)
{
  std::optional<double> x = number (node, "x");
  std::optional<double> y = number (node, "y");
  if (!x || !y)
    return std::nullopt;
  return Point {*x, *y};
}

/* The class's own type name, or else the type of its first candidate. */
std::string
first_class_type (const xmlNode * class_node)
{
  if (const xmlNode *type = first_child (class_node, "Type"))
    return text_of (type);
  if (const xmlNode *candidate = first_child (class_node, "ClassCandidate"))
    if (const xmlNode *type = first_child (candidate, "Type"))
      return text_of (type);
  return "";
}

Object
object_of (const xmlNode * node)
{
  Object object;
  object.id = attribute (node, "ObjectId").value_or ("");
  const xmlNode *appearance = first_child (node, "Appearance");
  const xmlNode *shape = first_child (appearance, "Shape");
  if (const xmlNode *box = first_child (shape, "BoundingBox")) {
    auto left = number (box, "left"), top = number (box, "top");
    auto right = number (box, "right"), bottom = number (box, "bottom");
    if (left && top && right && bottom)
      object.box = Box {*left, *top, *right, *bottom};
  }
  if (const xmlNode *centre = first_child (shape, "CenterOfGravity"))
    object.centre = point (centre);
  if (const xmlNode *polygon = first_child (shape, "Polygon"))
    each_child (polygon, "Point", [&](const xmlNode * each) {
      if (std::optional<Point> p = point (each))
        object.polygon.push_back (*p);
    });
  if (const xmlNode *class_node = first_child (appearance, "Class"))
    object.class_type = first_class_type (class_node);
  return object;
}

std::string
id_of (const xmlNode * node)
{
  return attribute (node, "ObjectId").value_or ("?");
}

std::string
ids_of (const xmlNode * event, const char *name)
{
  std::string ids;
  each_child (event, name, [&](const xmlNode * each) {
    ids += (ids.empty () ? "" : ", ") + id_of (each);
  });
  return ids.empty () ? "?" : ids;
}

void
read_object_tree (const xmlNode * tree, std::vector<std::string> & events)
{
  for (const xmlNode *event = tree->children; event; event = event->next) {
    if (is_onvif (event, "Split"))
      events.push_back ("split " + ids_of (event, "from") + " → " +
          ids_of (event, "to"));
    else if (is_onvif (event, "Merge"))
      events.push_back ("merge " + ids_of (event, "from") + " → " +
          ids_of (event, "to"));
    else if (is_onvif (event, "Rename"))
      events.push_back ("rename " + ids_of (event, "from") + " → " +
          ids_of (event, "to"));
    else if (is_onvif (event, "Delete"))
      events.push_back ("delete " + id_of (event));
  }
}

void
read_frame (const xmlNode * frame, Picture & picture)
{
  for (const xmlNode *child = frame->children; child; child = child->next) {
    if (is_onvif (child, "Object"))
      picture.objects.push_back (object_of (child));
    else if (is_onvif (child, "ObjectTree"))
      read_object_tree (child, picture.events);
  }
}

void
read_video_analytics (const xmlNode * analytics, Picture & picture)
{
  each_child (analytics, "Frame", [&](const xmlNode * frame) {
    read_frame (frame, picture);
  });
}

std::string
name_of (const xmlNode * node)
{
  std::string name;
  if (node->ns && node->ns->prefix)
    name = std::string (reinterpret_cast<const char *> (node->ns->prefix)) + ":";
  return name + reinterpret_cast<const char *> (node->name);
}

/* The top of the document: stream, analytics or frames, nothing else. */
bool
read_top (const xmlNode * wrapper, Picture & picture, std::string & error)
{
  bool found = false;
  for (const xmlNode *node = wrapper->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (is_onvif (node, "MetadataStream"))
      each_child (node, "VideoAnalytics", [&](const xmlNode * analytics) {
        read_video_analytics (analytics, picture);
      });
    else if (is_onvif (node, "VideoAnalytics"))
      read_video_analytics (node, picture);
    else if (is_onvif (node, "Frame"))
      read_frame (node, picture);
    else {
      error = "not an ONVIF analytics document: unexpected element <" +
          name_of (node) + ">";
      return false;
    }
    found = true;
  }
  if (!found)
    error = "not an ONVIF analytics document: no element";
  return found;
}

std::string
parse_error_of (xmlParserCtxt * context)
{
  const xmlError *last = xmlCtxtGetLastError (context);
  if (!last || !last->message)
    return "not well-formed XML";
  std::string message = last->message;
  while (!message.empty () && is_space (message.back ()))
    message.pop_back ();
  return "not well-formed XML (line " + std::to_string (last->line) + "): " +
      message;
}

/* ---- Drawing ------------------------------------------------------------- */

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

std::optional<Picture>
parse (std::string_view document, std::string & error)
{
  /* libxml2 sets up its globals once, before any thread parses. */
  static std::once_flag initialised;
  std::call_once (initialised, xmlInitParser);

  /* A fragment does not declare tt: an element around it does, and admits
   * several frames side by side; a declaration inside overrides it. */
  static const std::string open = std::string ("<onvifdraw xmlns:tt=\"") +
      kOnvifNamespace + "\">";
  static const std::string close = "</onvifdraw>";
  std::string_view content = content_of (document);
  if (trimmed (content).empty ()) {
    error = "empty document";
    return std::nullopt;
  }
  if (content.size () > INT_MAX - open.size () - close.size ()) {
    error = "document too large";
    return std::nullopt;
  }
  std::string wrapped;
  wrapped.reserve (open.size () + content.size () + close.size ());
  wrapped.append (open).append (content).append (close);

  std::unique_ptr<xmlParserCtxt, ContextFree> context (xmlNewParserCtxt ());
  if (!context) {
    error = "out of memory";
    return std::nullopt;
  }
  Doc doc (xmlCtxtReadMemory (context.get (), wrapped.data (),
          static_cast<int> (wrapped.size ()), "document", "UTF-8",
          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !context->wellFormed || !context->nsWellFormed) {
    error = parse_error_of (context.get ());
    return std::nullopt;
  }

  Picture picture;
  if (!read_top (xmlDocGetRootElement (doc.get ()), picture, error))
    return std::nullopt;
  return picture;
}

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
