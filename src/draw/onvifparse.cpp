/* Reading an ONVIF analytics document into the Picture that draw shows. */
#include "draw/onvifdraw.h"
#include "common/xmlread.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

namespace onvifdraw {

namespace {

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";
constexpr char kNotificationNamespace[] = "http://docs.oasis-open.org/wsn/b-2";

using xmlread::ContextFree;
using xmlread::Doc;
using xmlread::is_space;
using xmlread::Text;
using xmlread::trimmed;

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
is_in (const xmlNode * node, const char *ns, const char *name)
{
  return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
      xmlStrEqual (node->ns->href, BAD_CAST ns) &&
      xmlStrEqual (node->name, BAD_CAST name);
}

bool
is_onvif (const xmlNode * node, const char *name)
{
  return is_in (node, kOnvifNamespace, name);
}

const xmlNode *
first_child (const xmlNode * parent, const char *name,
    const char *ns = kOnvifNamespace)
{
  for (const xmlNode *child = parent ? parent->children : nullptr; child;
      child = child->next)
    if (is_in (child, ns, name))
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
  return xmlread::number (*value);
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

/* One line per notification of a tt:Event ("Lobby: ObjectsInside true 14",
 * "Lobby: ObjectsInside deleted"), and the ids its ObjectId items name. */
void
read_event (const xmlNode * event, Picture & picture,
    std::vector<std::string> & named)
{
  for (const xmlNode *notification = event->children; notification;
      notification = notification->next) {
    if (!is_in (notification, kNotificationNamespace, "NotificationMessage"))
      continue;
    std::string topic = text_of (first_child (notification, "Topic",
            kNotificationNamespace));
    topic.erase (0, topic.rfind ('/') + 1);
    const xmlNode *message = first_child (first_child (notification,
            "Message", kNotificationNamespace), "Message");
    if (!message)
      continue;
    std::string rule = "?", values;
    if (const xmlNode *source = first_child (message, "Source"))
      each_child (source, "SimpleItem", [&](const xmlNode * item) {
        if (attribute (item, "Name").value_or ("") == "Rule")
          rule = attribute (item, "Value").value_or ("?");
      });
    const bool deleted = attribute (message, "PropertyOperation").
        value_or ("") == "Deleted";
    if (const xmlNode *data = first_child (message, "Data"))
      each_child (data, "SimpleItem", [&](const xmlNode * item) {
        const std::string value = attribute (item, "Value").value_or ("");
        if (value.empty ())
          return;
        values += " " + value;
        if (!deleted && attribute (item, "Name").value_or ("") == "ObjectId") {
          gchar **ids = g_strsplit_set (value.c_str (), " \t\r\n", -1);
          for (gchar **id = ids; *id; id++)
            if (**id)
              named.emplace_back (*id);
          g_strfreev (ids);
        }
      });
    picture.events.push_back (rule + ": " + topic + (deleted ? " deleted" :
            values));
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
    if (is_onvif (node, "MetadataStream")) {
      each_child (node, "VideoAnalytics", [&](const xmlNode * analytics) {
        read_video_analytics (analytics, picture);
      });
      std::vector<std::string> named;
      each_child (node, "Event", [&](const xmlNode * event) {
        read_event (event, picture, named);
      });
      for (Object & object : picture.objects)
        object.marked = std::find (named.begin (), named.end (), object.id) !=
            named.end ();
    }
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

}  // namespace onvifdraw
