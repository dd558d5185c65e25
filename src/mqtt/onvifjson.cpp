#include "mqtt/onvifjson.h"
#include "common/xmlread.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace onvifjson {

namespace {

constexpr char kStreamNamespace[] = "http://www.onvif.org/ver10/schema";
constexpr char kOnvifNamespaces[] = "http://www.onvif.org/";

/* ---- What the schema says ------------------------------------------------ */

struct Pair {
  std::string_view parent;
  std::string_view child;
};

/* Every element that metadatastream.xsd, common.xsd and the human face and
 * body vocabularies let repeat, by its parent element; a Polygon in a Shape
 * is left out, since ONVIF's own example writes a single one as an object. */
constexpr Pair kRepeating[] = {
  {"Appearance", "Label"}, {"Appearance", "VehicleInfo"},
  {"AudioAnalyticsStream", "AudioDescriptor"},
  {"Belongings", "Bag"}, {"Belongings", "Weapon"},
  {"Class", "ClassCandidate"}, {"Class", "Type"},
  {"Color", "ColorCluster"},
  {"Event", "Extension"},
  {"Extension", "OtherTypes"},
  {"Frame", "AspectRatioTransformation"}, {"Frame", "Object"},
  {"Merge", "from"},
  {"MetadataStream", "Event"}, {"MetadataStream", "Extension"},
  {"MetadataStream", "PTZ"}, {"MetadataStream", "SensorData"},
  {"MetadataStream", "VideoAnalytics"},
  {"ObjectTree", "Delete"}, {"ObjectTree", "Merge"},
  {"ObjectTree", "Rename"}, {"ObjectTree", "Split"},
  {"PTZ", "Extension"}, {"PTZ", "PTZStatus"},
  {"Polygon", "Point"},
  {"Split", "to"},
  {"VideoAnalytics", "Extension"}, {"VideoAnalytics", "Frame"},
};

struct Typed {
  std::string_view name;
  ValueKind kind;
};

constexpr ValueKind N = ValueKind::kNumber;
constexpr ValueKind B = ValueKind::kBoolean;

/* Attributes of a numeric or boolean type, sorted by name. */
constexpr Typed kTypedAttributes[] = {
  {"AutoGeo", B}, {"AzimuthAngle", N}, {"Columns", N}, {"Distance", N},
  {"ElevationAngle", N}, {"Fixed", B}, {"Likelihood", N}, {"ObjectId", N},
  {"Parent", N}, {"Rows", N}, {"X", N}, {"XX", N}, {"XY", N}, {"XZ", N},
  {"Y", N}, {"YY", N}, {"YZ", N}, {"Z", N}, {"ZZ", N}, {"bottom", N},
  {"elevation", N}, {"hfov", N}, {"lat", N}, {"left", N}, {"lon", N},
  {"pan", N}, {"pitch", N}, {"ratio", N}, {"right", N}, {"roll", N},
  {"tilt", N}, {"top", N}, {"vfov", N}, {"x", N}, {"y", N}, {"yaw", N},
  {"z", N},
};

/* Simple elements of a numeric or boolean type, sorted by name. */
constexpr Typed kTypedElements[] = {
  {"Bangs", B}, {"Beard", B}, {"Height", N}, {"LiftSomething", B},
  {"Likelihood", N}, {"Lug", B}, {"Max", N}, {"Min", N}, {"Mole", B},
  {"Mustache", B}, {"Open", B}, {"PPM", N}, {"Scar", B}, {"Sideburn", B},
  {"Speed", N}, {"Tattoo", B}, {"Temperature", N}, {"Value", N},
  {"Weapon", B}, {"Wear", B}, {"Weight", N},
};

template <std::size_t Size>
ValueKind
kind_in (const Typed (&table)[Size], std::string_view name)
{
  auto found = std::lower_bound (std::begin (table), std::end (table), name,
      [](const Typed & entry, std::string_view key) { return entry.name < key; });
  return found != std::end (table) && found->name == name ? found->kind :
      ValueKind::kString;
}

/* ---- Reading the document ------------------------------------------------ */

using xmlread::ContextFree;
using xmlread::Doc;
using xmlread::is_space;
using xmlread::trimmed;
using xmlread::view;

bool
is_onvif_namespace (const xmlNs * ns)
{
  return ns && ns->href &&
      view (ns->href).substr (0, sizeof kOnvifNamespaces - 1) == kOnvifNamespaces;
}

bool
is_stream_element (const xmlNode * node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && node->ns &&
      view (node->ns->href) == kStreamNamespace && view (node->name) == name;
}

std::string
parse_error_of (xmlParserCtxt * context)
{
  const xmlError *last = xmlCtxtGetLastError (context);
  if (!last || !last->message)
    return "not well-formed XML";
  /* libxml2's messages may run over several lines: make them one. */
  std::string message;
  for (const char *c = last->message; *c; ++c) {
    bool blank = is_space (*c);
    if (!blank)
      message += *c;
    else if (!message.empty () && message.back () != ' ')
      message += ' ';
  }
  while (!message.empty () && message.back () == ' ')
    message.pop_back ();
  return "not well-formed XML (line " + std::to_string (last->line) + "): " +
      message;
}

/* ---- Writing JSON ---------------------------------------------------------- */

/* The text as the inside of a JSON string. */
void
append_escaped (std::string & out, std::string_view text)
{
  static const char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size (); ++i) {
    unsigned char c = static_cast<unsigned char> (text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append (text.data () + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append (text.data () + plain, text.size () - plain);
}

void
append_string (std::string & out, std::string_view text)
{
  out += '"';
  append_escaped (out, text);
  out += '"';
}

bool
is_digit (char c)
{
  return c >= '0' && c <= '9';
}

/* Whether text is a number as JSON writes them; says whether it has a
 * fraction or an exponent. */
bool
is_json_number (std::string_view text, bool & fraction, bool & exponent)
{
  fraction = exponent = false;
  std::size_t i = 0, n = text.size ();
  auto digits = [&]() {
    std::size_t start = i;
    while (i < n && is_digit (text[i]))
      ++i;
    return i > start;
  };
  if (i < n && text[i] == '-')
    ++i;
  if (i < n && text[i] == '0')
    ++i;
  else if (!digits ())
    return false;
  if (i < n && text[i] == '.') {
    fraction = true;
    ++i;
    if (!digits ())
      return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      ++i;
    if (!digits ())
      return false;
  }
  return i == n;
}

bool
equals_ignoring_case (std::string_view text, std::string_view lower)
{
  return text.size () == lower.size () &&
      std::equal (text.begin (), text.end (), lower.begin (),
      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

/* Whether every JSON reader takes the number: an integer that fits 64
 * bits, or another number that a double holds without overflowing or
 * underflowing (jansson and simdjson refuse some of the rest, though JSON's
 * grammar allows them). */
bool
is_portable_number (std::string_view text)
{
  bool fraction = false, exponent = false;
  if (!is_json_number (text, fraction, exponent))
    return false;
  /* Short numbers, the usual ones, are fine without converting them. */
  if (!exponent && text.size () <= 18)
    return true;
  const char *end = text.data () + text.size ();
  if (!exponent && !fraction) {
    std::int64_t integer = 0;
    return std::from_chars (text.data (), end, integer).ec == std::errc ();
  }
  double real = 0;
  auto [stop, status] = std::from_chars (text.data (), end, real);
  return status == std::errc () && stop == end && std::isfinite (real);
}

void
append_value (std::string & out, std::string_view text, ValueKind kind)
{
  std::string_view value = trimmed (text);
  if (kind == ValueKind::kNumber && is_portable_number (value))
    out += value;
  else if (kind == ValueKind::kBoolean && equals_ignoring_case (value, "true"))
    out += "true";
  else if (kind == ValueKind::kBoolean && equals_ignoring_case (value, "false"))
    out += "false";
  else
    append_string (out, text);
}

/* The prefixes of one frame's foreign namespaces, each bound to one name. */
class Context {
public:
  /* The prefix under which the frame's JSON names ns. */
  const std::string & prefix_of (const xmlNs * ns)
  {
    std::string_view href = view (ns->href);
    for (const auto & entry : entries_)
      if (entry.second == href)
        return entry.first;
    std::string prefix (view (ns->prefix));
    if (prefix.empty () || taken (prefix))
      prefix = free_prefix (prefix.empty () ? "ns" : prefix);
    entries_.emplace_back (std::move (prefix), std::string (href));
    return entries_.back ().first;
  }

  bool empty () const { return entries_.empty (); }

  void write (std::string & out) const
  {
    out += "\"@context\":{";
    for (std::size_t i = 0; i < entries_.size (); ++i) {
      if (i)
        out += ',';
      append_string (out, entries_[i].first);
      out += ':';
      append_string (out, entries_[i].second);
    }
    out += '}';
  }

private:
  bool taken (const std::string & prefix) const
  {
    return std::any_of (entries_.begin (), entries_.end (),
        [&](const auto & entry) { return entry.first == prefix; });
  }

  std::string free_prefix (const std::string & stem) const
  {
    for (unsigned n = 1;; ++n) {
      std::string candidate = stem + std::to_string (n);
      if (!taken (candidate))
        return candidate;
    }
  }

  std::vector<std::pair<std::string, std::string>> entries_;
};

class FrameWriter {
public:
  FrameWriter (std::string & out) : out_ (out) {}

  void write_frame (const xmlNode * frame)
  {
    out_ += "{\"Frame\":[";
    std::size_t body = out_.size () + 1;
    write_object (frame);
    if (!context_.empty ()) {
      std::string members;
      context_.write (members);
      if (out_[body] != '}')
        members += ',';
      out_.insert (body, members);
    }
    out_ += "]}";
  }

private:
  /* Whether ns is one of ONVIF's; a document binds few namespaces, so the
   * last answer is kept. */
  bool is_onvif_ns (const xmlNs * ns)
  {
    if (ns != last_ns_) {
      last_ns_ = ns;
      last_onvif_ = is_onvif_namespace (ns);
    }
    return last_onvif_;
  }

  bool is_onvif (const xmlNode * node)
  {
    return node->ns && is_onvif_ns (node->ns);
  }

  /* A member name: the local name, after the prefix of a namespace that is
   * not ONVIF's. */
  void write_key (const char *marker, const xmlNs * ns, const xmlChar * local)
  {
    out_ += '"';
    out_ += marker;
    if (ns && !is_onvif_ns (ns)) {
      append_escaped (out_, context_.prefix_of (ns));
      out_ += ':';
    }
    append_escaped (out_, view (local));
    out_ += "\":";
  }

  static bool is_text (const xmlNode * node)
  {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
  }

  /* The text of a node; most have one text part, read in place. */
  static std::string_view text_of (const xmlNode * parts, std::string & joined)
  {
    if (!parts)
      return {};
    if (!parts->next && is_text (parts))
      return view (parts->content);
    joined.clear ();
    for (const xmlNode *part = parts; part; part = part->next)
      if (is_text (part))
        joined += view (part->content);
    return joined;
  }


  static bool has_elements (const xmlNode * node)
  {
    for (const xmlNode *child = node->children; child; child = child->next)
      if (child->type == XML_ELEMENT_NODE)
        return true;
    return false;
  }

  static bool same_name (const xmlNode * a, const xmlNode * b)
  {
    return xmlStrEqual (a->name, b->name) &&
        (a->ns == b->ns || (a->ns && b->ns &&
                xmlStrEqual (a->ns->href, b->ns->href)));
  }

  /* The tables' answers by name, which the parser's dictionary gives as
   * the same pointer every time: the last few are kept. The dictionary
   * packs short names a few bytes apart, so a slot is the whole pointer
   * modulo a prime. */
  static std::size_t slot_of (const xmlChar * name, std::size_t more = 0)
  {
    return (reinterpret_cast<std::uintptr_t> (name) + more) % kCacheSlots;
  }

  ValueKind attribute_kind_of (const xmlChar * name)
  {
    auto & slot = attribute_kinds_[slot_of (name)];
    if (slot.first != name)
      slot = {name, attribute_kind (view (name))};
    return slot.second;
  }

  ValueKind kind_of (const xmlNode * node)
  {
    if (!is_onvif (node))
      return ValueKind::kString;
    auto & slot = element_kinds_[slot_of (node->name)];
    if (slot.first != node->name)
      slot = {node->name, element_kind (view (node->name))};
    return slot.second;
  }

  /* Whether an ONVIF element child always repeats in an ONVIF element
   * parent. */
  bool repeats_in (const xmlChar * parent, const xmlChar * child)
  {
    Repeats & slot = repeating_[slot_of (child,
            reinterpret_cast<std::uintptr_t> (parent) * 7)];
    if (slot.parent != parent || slot.child != child)
      slot = {parent, child, repeats (view (parent), view (child))};
    return slot.repeats;
  }

  /* An element's value: text alone for a simple element without
   * attributes, an object otherwise. */
  void write_value (const xmlNode * node)
  {
    if (!node->properties && !has_elements (node)) {
      std::string joined;
      append_value (out_, text_of (node->children, joined), kind_of (node));
      return;
    }
    write_object (node);
  }

  void write_object (const xmlNode * node)
  {
    out_ += '{';
    bool first = true;
    auto separate = [&]() {
      if (!first)
        out_ += ',';
      first = false;
    };
    for (const xmlAttr *attribute = node->properties; attribute;
        attribute = attribute->next) {
      separate ();
      write_key ("@", attribute->ns, attribute->name);
      std::string joined;
      std::string_view text = text_of (attribute->children, joined);
      append_value (out_, text, is_onvif (node) && !attribute->ns ?
          attribute_kind_of (attribute->name) : ValueKind::kString);
    }
    const xmlChar *parent = is_onvif (node) ? node->name : nullptr;
    /* The names written so far at this level, on a stack shared by all
     * levels, so that no element costs an allocation. */
    std::size_t level = written_.size ();
    for (const xmlNode *child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE ||
          std::any_of (written_.begin () + level, written_.end (),
              [&](const xmlNode * done) { return same_name (done, child); }))
        continue;
      written_.push_back (child);
      separate ();
      write_member (parent, child);
    }
    written_.resize (level);
    std::string joined;
    std::string_view text = text_of (node->children, joined);
    if (!trimmed (text).empty ()) {
      separate ();
      out_ += "\"#text\":";
      append_value (out_, text, kind_of (node));
    }
    out_ += '}';
  }

  /* The member of the first element of a name, with every later sibling of
   * the same name. */
  void write_member (const xmlChar * parent, const xmlNode * first)
  {
    std::size_t count = 0;
    for (const xmlNode *each = first; each; each = each->next)
      if (each->type == XML_ELEMENT_NODE && same_name (each, first))
        ++count;
    write_key ("", first->ns, first->name);
    bool array = count > 1 ||
        (parent && is_onvif (first) && repeats_in (parent, first->name));
    if (!array) {
      write_value (first);
      return;
    }
    out_ += '[';
    bool first_entry = true;
    for (const xmlNode *each = first; each; each = each->next) {
      if (each->type != XML_ELEMENT_NODE || !same_name (each, first))
        continue;
      if (!first_entry)
        out_ += ',';
      first_entry = false;
      write_value (each);
    }
    out_ += ']';
  }

  std::string & out_;
  Context context_;
  std::vector<const xmlNode *> written_;
  const xmlNs *last_ns_ = nullptr;
  bool last_onvif_ = false;
  static constexpr std::size_t kCacheSlots = 31;
  struct Repeats {
    const xmlChar *parent;
    const xmlChar *child;
    bool repeats;
  };
  std::array<std::pair<const xmlChar *, ValueKind>, kCacheSlots>
      attribute_kinds_ {};
  std::array<std::pair<const xmlChar *, ValueKind>, kCacheSlots>
      element_kinds_ {};
  std::array<Repeats, kCacheSlots> repeating_ {};
};

std::string
source_of (const xmlNode * frame)
{
  for (const xmlAttr *attribute = frame->properties; attribute;
      attribute = attribute->next)
    if (!attribute->ns && view (attribute->name) == "Source") {
      std::string text;
      for (const xmlNode *part = attribute->children; part; part = part->next)
        text += view (part->content);
      return text;
    }
  return "";
}

}  // namespace

ValueKind
attribute_kind (std::string_view name)
{
  return kind_in (kTypedAttributes, name);
}

ValueKind
element_kind (std::string_view name)
{
  return kind_in (kTypedElements, name);
}

bool
repeats (std::string_view parent, std::string_view child)
{
  /* Sorted by parent, then child: a test holds the order. */
  auto found = std::lower_bound (std::begin (kRepeating), std::end (kRepeating),
      Pair {parent, child}, [](const Pair & a, const Pair & b) {
        return a.parent < b.parent || (a.parent == b.parent && a.child < b.child);
      });
  return found != std::end (kRepeating) && found->parent == parent &&
      found->child == child;
}

std::vector<std::pair<std::string_view, std::string_view>>
repeating_pairs ()
{
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const Pair & pair : kRepeating)
    pairs.emplace_back (pair.parent, pair.child);
  return pairs;
}

std::vector<std::pair<std::string_view, ValueKind>>
typed_attributes ()
{
  std::vector<std::pair<std::string_view, ValueKind>> names;
  for (const Typed & entry : kTypedAttributes)
    names.emplace_back (entry.name, entry.kind);
  return names;
}

std::vector<std::pair<std::string_view, ValueKind>>
typed_elements ()
{
  std::vector<std::pair<std::string_view, ValueKind>> names;
  for (const Typed & entry : kTypedElements)
    names.emplace_back (entry.name, entry.kind);
  return names;
}

bool
map_document (std::string_view document, std::vector<Frame> & frames,
    std::string & error)
{
  if (document.size () > kMaxDocumentBytes) {
    error = "document of " + std::to_string (document.size ()) +
        " bytes is larger than " + std::to_string (kMaxDocumentBytes);
    return false;
  }
  static std::once_flag initialised;
  std::call_once (initialised, xmlInitParser);
  std::unique_ptr<xmlParserCtxt, ContextFree> context (xmlNewParserCtxt ());
  if (!context) {
    error = "out of memory";
    return false;
  }
  /* No network, no external DTD, no entity substitution; a DTD of the
   * document's own is refused below. */
  Doc doc (xmlCtxtReadMemory (context.get (), document.data (),
          static_cast<int> (document.size ()), "document", nullptr,
          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
          XML_PARSE_NOCDATA | XML_PARSE_COMPACT));
  if (!doc || !context->wellFormed || !context->nsWellFormed) {
    error = parse_error_of (context.get ());
    return false;
  }
  if (doc->intSubset || doc->extSubset) {
    error = "a document type declaration is not accepted";
    return false;
  }
  const xmlNode *root = xmlDocGetRootElement (doc.get ());
  if (!root || !is_stream_element (root, "MetadataStream")) {
    error = "not an ONVIF metadata stream: the root is not tt:MetadataStream";
    return false;
  }
  std::vector<Frame> mapped;
  for (const xmlNode *analytics = root->children; analytics;
      analytics = analytics->next) {
    if (!is_stream_element (analytics, "VideoAnalytics"))
      continue;
    for (const xmlNode *frame = analytics->children; frame; frame = frame->next) {
      if (!is_stream_element (frame, "Frame"))
        continue;
      Frame each {source_of (frame), {}};
      each.json.reserve (document.size ());
      FrameWriter (each.json).write_frame (frame);
      mapped.push_back (std::move (each));
    }
  }
  frames.insert (frames.end (), std::make_move_iterator (mapped.begin ()),
      std::make_move_iterator (mapped.end ()));
  return true;
}

std::string
topic_part (std::string_view part)
{
  std::string kept;
  for (char c : part)
    if (c != '/' && c != '#' && c != '+')
      kept += c;
  return kept;
}

std::string
topic (std::string_view prefix, std::string_view profile_token,
    std::string_view module)
{
  return topic_part (prefix) + "/onvif-mj/VideoAnalytics/" +
      topic_part (profile_token) + "/" + topic_part (module);
}

}  // namespace onvifjson
