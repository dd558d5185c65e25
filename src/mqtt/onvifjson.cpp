#include "mqtt/onvifjson.h"
#include "common/xmlread.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace onvifjson {

namespace {

constexpr char kStreamNamespace[] = "http://www.onvif.org/ver10/schema";
constexpr char kNotificationNamespace[] = "http://docs.oasis-open.org/wsn/b-2";

/* The vocabularies whose names the JSON form writes without a prefix. */
constexpr std::string_view kOnvifNamespaces[] = {
  kStreamNamespace,
  "http://www.onvif.org/ver20/analytics/humanface",
  "http://www.onvif.org/ver20/analytics/humanbody",
  "http://www.onvif.org/ver20/analytics/radiometry",
};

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

/* What the tables say of one name, in one place, so that the mapping looks
 * each name up once. */
struct NameInfo {
  ValueKind as_attribute = ValueKind::kString;
  ValueKind as_element = ValueKind::kString;
  /* The parents in which this element always repeats. */
  std::vector<const NameInfo *> repeats_in;
};

const NameInfo kUnknownName;

/* The tables' names, each found in a step or two: a few dozen names in a
 * table of open addressing of 256 slots, by a hash cheaper than the
 * standard library's. */
class NameTable {
public:
  NameTable ()
  {
    for (const Typed & entry : kTypedAttributes)
      add (entry.name).as_attribute = entry.kind;
    for (const Typed & entry : kTypedElements)
      add (entry.name).as_element = entry.kind;
    for (const Pair & pair : kRepeating) {
      const NameInfo *parent = &add (pair.parent);
      add (pair.child).repeats_in.push_back (parent);
    }
  }

  const NameInfo & find (std::string_view name) const
  {
    for (std::size_t slot = hash (name);; slot = (slot + 1) % kSlots) {
      const Entry & entry = entries_[slot];
      if (!entry.info)
        return kUnknownName;
      if (entry.name == name)
        return *entry.info;
    }
  }

private:
  static constexpr std::size_t kSlots = 256;

  struct Entry {
    std::string_view name;
    NameInfo *info = nullptr;
  };

  static std::size_t hash (std::string_view name)
  {
    std::size_t value = name.size ();
    for (char c : name)
      value = value * 31 + static_cast<unsigned char> (c);
    return value % kSlots;
  }

  NameInfo & add (std::string_view name)
  {
    for (std::size_t slot = hash (name);; slot = (slot + 1) % kSlots) {
      Entry & entry = entries_[slot];
      if (!entry.info) {
        entry = {name, &infos_.emplace_back ()};
        return *entry.info;
      }
      if (entry.name == name)
        return *entry.info;
    }
  }

  std::deque<NameInfo> infos_;  /* which keeps each where it is */
  std::array<Entry, kSlots> entries_ {};
};

const NameInfo &
name_info (std::string_view name)
{
  static const NameTable table;
  return table.find (name);
}

/* ---- Reading the document ------------------------------------------------ */

using xmlread::ContextFree;
using xmlread::Doc;
using xmlread::is_space;
using xmlread::trimmed;
using xmlread::view;

/* A name of the parser's dictionary with what the tables say of it, looked
 * up once: the dictionary gives a name as the same pointer every time. */
struct Name {
  const xmlChar *key = nullptr;
  std::string_view text;
  const NameInfo *info = &kUnknownName;
  const char *keys = nullptr;   /* "<text>": then "@<text>": */

  /* The name as the key of a member, and of an attribute's member. */
  std::string_view member_key () const
  {
    return std::string_view (keys, text.size () + 3);
  }
  std::string_view attribute_key () const
  {
    return std::string_view (keys + text.size () + 3, text.size () + 4);
  }
};

/* A namespace binding of the document. Names compare by the first binding
 * of their namespace name (same), so that two prefixes of one namespace
 * name one namespace. */
struct Ns {
  const xmlChar *prefix = nullptr;
  const xmlChar *href = nullptr;
  const Ns *same = nullptr;
  bool onvif = false;   /* one of ONVIF's vocabularies */
};

/* The document as the mapping reads it: its elements, their attributes
 * and their text, nothing else (comments and processing instructions mean
 * nothing to the JSON). The parser hands them over as it reads them, and
 * they go into a tree of our own in one arena instead of libxml2's tree of
 * a block per node, which cost as much again as the parse itself. What the
 * JSON asks of each element is found as it is read: its children of each
 * name (one member each), whether it has text, and its text joined. */
struct Attr {
  const Name *name = nullptr;
  const Ns *ns = nullptr;
  Attr *next = nullptr;
  std::string_view value;
};

struct Node {
  const Name *name = nullptr;
  const Ns *ns = nullptr;
  Node *parent = nullptr;
  Node *children = nullptr;     /* the child elements, in order */
  Node *last = nullptr;
  Node *next = nullptr;
  Attr *properties = nullptr;
  /* The first child of each name, in order, through next_name; each of
   * them leads its siblings of that name through next_same. */
  Node *names = nullptr;
  Node *names_tail = nullptr;
  Node *names_hit = nullptr;    /* the first of the name last appended */
  Node *next_name = nullptr;
  Node *next_same = nullptr;
  Node *last_same = nullptr;    /* the first of a name: the last of them */
  std::size_t same_count = 1;   /* the first of a name: how many */
  /* The text parts joined, in a room of the arena that grows by doubling. */
  char *text = nullptr;
  std::size_t text_size = 0;
  std::size_t text_room = 0;
  bool has_text = false;        /* more than white space */

  std::string_view text_view () const { return std::string_view (text, text_size); }
  bool onvif () const { return ns && ns->onvif; }
};

/* Whether two elements have one name, which makes them one member. */
bool
same_name (const Node * a, const Node * b)
{
  return a->name->key == b->name->key &&
      (a->ns ? b->ns && a->ns->same == b->ns->same : !b->ns);
}

/* Most texts of a document are a few bytes long: copied in two moves of a
 * fixed size that may overlap, without a call. */
inline __attribute__ ((always_inline)) void
copy_short (char *to, const char *from, std::size_t length)
{
  if (length > 16) {
    std::memcpy (to, from, length);
  } else if (length >= 8) {
    std::memcpy (to, from, 8);
    std::memcpy (to + length - 8, from + length - 8, 8);
  } else if (length >= 4) {
    std::memcpy (to, from, 4);
    std::memcpy (to + length - 4, from + length - 4, 4);
  } else if (length) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

/* Blocks of memory handed out in order and given back all at once. The
 * mapping's thread keeps its arena from one document to the next, up to
 * kKeptBlocks blocks of it. */
class Arena {
public:
  explicit Arena (std::size_t block_bytes = 64 * 1024)
      : block_bytes_ (block_bytes) {}

  /* A T as its member initialisers make it (the compiler writes them as
   * a few stores, where zeroing the whole of it first took a string
   * instruction of a slow start). */
  template <typename T> T *make ()
  {
    static_assert (std::is_trivially_destructible_v<T>);
    return new (take (sizeof (T), alignof (T))) T;
  }

  /* Room for length bytes of text. */
  char *chars (std::size_t length)
  {
    return static_cast<char *> (take (length, 1));
  }

  void reset ()
  {
    std::size_t kept = 0, bytes = 0;
    while (kept < blocks_.size () &&
        bytes + blocks_[kept].size <= kKeptBlocks * block_bytes_)
      bytes += blocks_[kept++].size;
    blocks_.resize (kept);
    current_ = 0;
    enter (0);
  }

private:
  static constexpr std::size_t kKeptBlocks = 4;

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  /* The usual request fits the current block: a compare and an add. */
  void *take (std::size_t size, std::size_t align)
  {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + size <= room_) {
      used_ = at + size;
      return start_ + at;
    }
    return take_in_next (size, align);
  }

  /* Makes the current block's room the one that take () hands out, from
   * used bytes on. */
  void enter (std::size_t used)
  {
    bool any = current_ < blocks_.size ();
    start_ = any ? blocks_[current_].bytes.get () : nullptr;
    room_ = any ? blocks_[current_].size : 0;
    used_ = used;
  }

  /* The start of a block, which every alignment holds. */
  __attribute__ ((noinline)) void *take_in_next (std::size_t size,
      std::size_t align)
  {
    if (start_ && current_ + 1 < blocks_.size () &&
        size <= blocks_[current_ + 1].size) {
      ++current_;
      enter (size);
      return start_;
    }
    /* A new block after the current one (a large request gets a block of
     * its own size). */
    std::size_t bytes = std::max (block_bytes_, size + align);
    std::size_t at = blocks_.empty () ? 0 : current_ + 1;
    blocks_.insert (blocks_.begin () + std::min (at, blocks_.size ()),
        Block {std::unique_ptr<char[]> (new char[bytes]), bytes});
    current_ = std::min (at, blocks_.size () - 1);
    enter (size);
    return start_;
  }

  std::size_t block_bytes_;
  std::vector<Block> blocks_;
  std::size_t current_ = 0;
  char *start_ = nullptr;       /* the current block's bytes */
  std::size_t room_ = 0;        /* and their number */
  std::size_t used_ = 0;
};

/* The dictionary's names as Names, each made once for as long as the
 * dictionary lives, and found by pointer in a table of open addressing
 * (names that meet in one slot take the next ones) that doubles when it is
 * half full. The dictionary packs short names a few bytes apart: the first
 * slot is taken from the top bits of the pointer times a large odd number,
 * which spreads them. */
class Names {
public:
  Names () { clear (); }

  /* The usual name is in its first slot. */
  const Name *find (const xmlChar * key)
  {
    const Name *first = slots_[first_slot (key)];
    return first && first->key == key ? first : find_further (key);
  }

  /* Forgets every name (the dictionary is going), and gives back what a
   * document of many names took. */
  void clear ()
  {
    slots_.assign (kFirstSlots, nullptr);
    slots_.shrink_to_fit ();
    bits_ = kFirstBits;
    kept_ = 0;
    names_.reset ();
  }

private:
  static constexpr unsigned kFirstBits = 8;
  static constexpr std::size_t kFirstSlots = std::size_t {1} << kFirstBits;

  std::size_t first_slot (const xmlChar * key) const
  {
    return (reinterpret_cast<std::uint64_t> (key) * 0x9E3779B97F4A7C15u) >>
        (64 - bits_);
  }

  /* The slot of key, or the free slot where it goes. */
  std::size_t slot_of (const xmlChar * key) const
  {
    std::size_t slot = first_slot (key);
    while (slots_[slot] && slots_[slot]->key != key)
      slot = (slot + 1) & (slots_.size () - 1);
    return slot;
  }

  __attribute__ ((noinline)) const Name *find_further (const xmlChar * key)
  {
    std::size_t slot = slot_of (key);
    if (slots_[slot])
      return slots_[slot];
    Name *name = names_.make<Name> ();
    std::string_view text = view (key);
    *name = Name {key, text, &name_info (text), keys_of (text, names_)};
    slots_[slot] = name;
    if (++kept_ > slots_.size () / 2)
      grow ();
    return name;
  }

  void grow ()
  {
    std::vector<const Name *> names;
    names.swap (slots_);
    ++bits_;
    slots_.assign (std::size_t {1} << bits_, nullptr);
    for (const Name *name : names)
      if (name)
        slots_[slot_of (name->key)] = name;
  }

  /* An XML name holds nothing that JSON escapes. */
  static const char *keys_of (std::string_view text, Arena & arena)
  {
    std::size_t length = text.size ();
    char *keys = arena.chars (2 * length + 7);
    char *attribute = keys + length + 3;
    keys[0] = attribute[0] = '"';
    attribute[1] = '@';
    std::memcpy (keys + 1, text.data (), length);
    std::memcpy (attribute + 2, text.data (), length);
    std::memcpy (keys + length + 1, "\":", 2);
    std::memcpy (attribute + length + 2, "\":", 2);
    return keys;
  }

  std::vector<const Name *> slots_;
  unsigned bits_ = kFirstBits;
  std::size_t kept_ = 0;
  Arena names_ {4096};          /* the Names and their keys */
};

bool
is_onvif_namespace (const xmlChar * href)
{
  std::string_view name = view (href);
  return std::find (std::begin (kOnvifNamespaces), std::end (kOnvifNamespaces),
      name) != std::end (kOnvifNamespaces);
}

/* What the parser tells, as the tree above. A document with a DTD is
 * refused whatever it holds, so that nothing of it is built once one
 * has come. */
class Builder {
public:
  Builder (Arena & arena, Names & names) : arena_ (arena), names_ (names) {}

  const Node *root () const { return root_; }

  /* Sets the parser's handlers of elements and text to the builder's. */
  void attach (xmlParserCtxt * context)
  {
    context->_private = this;
    xmlSAXHandler *sax = context->sax;
    sax->startElementNs = start_element;
    sax->endElementNs = end_element;
    sax->characters = characters;
    sax->ignorableWhitespace = characters;
    sax->cdataBlock = characters;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    sax->internalSubset = internal_subset;
  }

private:
  static Builder *of (void *context)
  {
    return static_cast<Builder *> (static_cast<xmlParserCtxt *> (context)->_private);
  }

  /* Most names are in no namespace or in the one of the name before. */
  const Ns *ns_of (const xmlChar * prefix, const xmlChar * href)
  {
    if (!href)
      return nullptr;
    if (last_ns_ && last_ns_->prefix == prefix && last_ns_->href == href)
      return last_ns_;
    return find_ns (prefix, href);
  }

  __attribute__ ((noinline)) const Ns *find_ns (const xmlChar * prefix,
      const xmlChar * href)
  {
    const Ns *same = nullptr;
    for (const Ns *ns : namespaces_) {
      bool one_name = ns->href == href || xmlStrEqual (ns->href, href);
      if (one_name && (ns->prefix == prefix || xmlStrEqual (ns->prefix, prefix)))
        return last_ns_ = ns;
      if (one_name && !same)
        same = ns->same;
    }
    Ns *ns = arena_.make<Ns> ();
    *ns = Ns {prefix, href, same ? same : ns,
      same ? same->onvif : is_onvif_namespace (href)};
    namespaces_.push_back (ns);
    return last_ns_ = ns;
  }

  /* Appends an element to the current one's children, and to the earlier
   * children of its name, if there are any: most come right after the
   * last of their name. */
  void append (Node * node)
  {
    node->parent = current_;
    Node *parent = current_ ? current_ : &top_;
    if (!parent->children)
      parent->children = node;
    else
      parent->last->next = node;
    parent->last = node;
    Node *first = parent->names_hit;
    if (first && !same_name (first, node))
      for (first = parent->names; first && !same_name (first, node);
          first = first->next_name) {
      }
    if (first) {
      first->last_same->next_same = node;
      first->last_same = node;
      ++first->same_count;
      parent->names_hit = first;
      return;
    }
    node->last_same = node;
    if (!parent->names)
      parent->names = node;
    else
      parent->names_tail->next_name = node;
    parent->names_tail = node;
    parent->names_hit = node;
  }

  static void start_element (void *context, const xmlChar * name,
      const xmlChar * prefix, const xmlChar * href, int, const xmlChar **,
      int attribute_count, int, const xmlChar ** attributes)
  {
    Builder *self = of (context);
    if (self->refused_)
      return;
    Node *node = self->arena_.make<Node> ();
    node->name = self->names_.find (name);
    node->ns = self->ns_of (prefix, href);
    self->append (node);
    if (!self->root_)
      self->root_ = node;
    Attr **tail = &node->properties;
    for (int i = 0; i < attribute_count; ++i, attributes += 5) {
      Attr *attribute = self->arena_.make<Attr> ();
      attribute->name = self->names_.find (attributes[0]);
      attribute->ns = self->ns_of (attributes[1], attributes[2]);
      attribute->value = self->value_of (attributes[3], attributes[4]);
      *tail = attribute;
      tail = &attribute->next;
    }
    self->current_ = node;
  }

  /* An attribute's value as the parser gives it: an ampersand that the
   * document wrote as a reference comes as the reference "&#38;". */
  std::string_view value_of (const xmlChar * begin, const xmlChar * end)
  {
    std::size_t length = static_cast<std::size_t> (end - begin);
    char *value = arena_.chars (length);
    copy_short (value, reinterpret_cast<const char *> (begin), length);
    /* Searched in the parser's bytes, not in the copy just written. */
    if (!std::memchr (begin, '&', length))
      return std::string_view (value, length);
    /* Decoded in place: the text only gets shorter. */
    std::string_view copied (value, length);
    std::size_t kept = 0;
    for (std::size_t at = 0; at < length;) {
      if (copied.compare (at, 5, "&#38;") == 0) {
        value[kept++] = '&';
        at += 5;
      } else {
        value[kept++] = value[at++];
      }
    }
    return std::string_view (value, kept);
  }

  static void end_element (void *context, const xmlChar *, const xmlChar *,
      const xmlChar *)
  {
    Builder *self = of (context);
    if (!self->refused_ && self->current_)
      self->current_ = self->current_->parent;
  }

  /* A part of the current element's text, after the parts before it. */
  static void characters (void *context, const xmlChar * text, int length)
  {
    Builder *self = of (context);
    Node *node = self->current_;
    if (self->refused_ || !node || length <= 0)
      return;
    std::size_t size = static_cast<std::size_t> (length);
    if (node->text_size + size > node->text_room) {
      std::size_t room = std::max (2 * node->text_room, node->text_size + size);
      char *joined = self->arena_.chars (room);
      if (node->text_size)
        std::memcpy (joined, node->text, node->text_size);
      node->text = joined;
      node->text_room = room;
    }
    copy_short (node->text + node->text_size,
        reinterpret_cast<const char *> (text), size);
    node->text_size += size;
    if (!node->has_text)
      node->has_text = !trimmed (std::string_view (
              reinterpret_cast<const char *> (text), size)).empty ();
  }

  static void internal_subset (void *context, const xmlChar * name,
      const xmlChar * external_id, const xmlChar * system_id)
  {
    of (context)->refused_ = true;
    xmlSAX2InternalSubset (context, name, external_id, system_id);
  }

  Arena & arena_;
  Names & names_;
  std::vector<const Ns *> namespaces_;
  const Ns *last_ns_ = nullptr;
  Node top_;                    /* the root's parent */
  Node *current_ = nullptr;
  const Node *root_ = nullptr;
  bool refused_ = false;
};

bool
is_element (const Node * node, const char *ns, const char *name)
{
  return node->ns && view (node->ns->href) == ns && node->name->text == name;
}

bool
is_stream_element (const Node * node, const char *name)
{
  return is_element (node, kStreamNamespace, name);
}

/* The first child element of that name, or none. */
const Node *
child_element (const Node * node, const char *ns, const char *name)
{
  for (const Node *child = node->children; child; child = child->next)
    if (is_element (child, ns, name))
      return child;
  return nullptr;
}

/* The value of an attribute in no namespace; false when there is none. */
bool
attribute_of (const Node * node, std::string_view name, std::string & value)
{
  for (const Attr *attribute = node->properties; attribute;
      attribute = attribute->next)
    if (!attribute->ns && attribute->name->text == name) {
      value.assign (attribute->value);
      return true;
    }
  return false;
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

/* A JSON text written at the end of a string. It is written into a buffer
 * of its own, through one position, so that each piece costs a compare and
 * a copy, and no byte of room is filled before it is written; the string
 * gets the text in one copy at the end. A thread keeps one buffer of up to
 * kKeptBytes from one text to the next. */
class Json {
public:
  explicit Json (std::string & text) : text_ (text), base_ (text.size ())
  {
    if (spare_.bytes) {
      buffer_ = std::move (spare_);
    } else {
      buffer_.capacity = 4096;
      buffer_.bytes.reset (new char[buffer_.capacity]);
    }
    at_ = buffer_.bytes.get ();
    end_ = at_ + buffer_.capacity;
  }
  ~Json ()
  {
    text_.append (buffer_.bytes.get (), written ());
    if (buffer_.capacity <= kKeptBytes &&
        (!spare_.bytes || spare_.capacity < buffer_.capacity))
      spare_ = std::move (buffer_);
  }
  Json (const Json &) = delete;
  Json & operator= (const Json &) = delete;

  Json & operator+= (char c)
  {
    if (at_ == end_)
      grow (1);
    *at_++ = c;
    return *this;
  }

  Json & operator+= (std::string_view piece)
  {
    if (static_cast<std::size_t> (end_ - at_) < piece.size ())
      grow (piece.size ());
    copy_short (at_, piece.data (), piece.size ());
    at_ += piece.size ();
    return *this;
  }

  /* Positions count from the start of the string. */
  std::size_t size () const { return base_ + written (); }
  char at (std::size_t i) const
  {
    return i < base_ ? text_[i] : buffer_.bytes[i - base_];
  }
  char back () const { return written () ? at_[-1] : text_.back (); }
  std::string_view since (std::size_t mark) const
  {
    return std::string_view (buffer_.bytes.get () + (mark - base_),
        size () - mark);
  }
  /* Drops what was written after mark. */
  void cut (std::size_t mark) { at_ = buffer_.bytes.get () + (mark - base_); }

  void insert (std::size_t at, std::string_view piece)
  {
    if (static_cast<std::size_t> (end_ - at_) < piece.size ())
      grow (piece.size ());
    char *from = buffer_.bytes.get () + (at - base_);
    std::memmove (from + piece.size (), from, at_ - from);
    std::memcpy (from, piece.data (), piece.size ());
    at_ += piece.size ();
  }

private:
  static constexpr std::size_t kKeptBytes = 256 * 1024;

  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
  };

  std::size_t written () const
  {
    return static_cast<std::size_t> (at_ - buffer_.bytes.get ());
  }

  void grow (std::size_t more)
  {
    std::size_t used = written ();
    std::size_t capacity = std::max (2 * buffer_.capacity, used + more);
    std::unique_ptr<char[]> bytes (new char[capacity]);
    std::memcpy (bytes.get (), buffer_.bytes.get (), used);
    buffer_ = Buffer {std::move (bytes), capacity};
    at_ = buffer_.bytes.get () + used;
    end_ = buffer_.bytes.get () + capacity;
  }

  static thread_local Buffer spare_;

  std::string & text_;
  std::size_t base_;
  Buffer buffer_;
  char *at_ = nullptr;
  char *end_ = nullptr;
};

thread_local Json::Buffer Json::spare_;

/* The text as the inside of a JSON string. */
void
append_escaped (Json & out, std::string_view text)
{
  static const char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size (); ++i) {
    unsigned char c = static_cast<unsigned char> (text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out += text.substr (plain, i - plain);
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
  out += text.substr (plain);
}

void
append_string (Json & out, std::string_view text)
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

const char *
skip_digits (const char *p, const char *end)
{
  while (p < end && is_digit (*p))
    ++p;
  return p;
}

bool
equals_ignoring_case (std::string_view text, std::string_view lower)
{
  return text.size () == lower.size () &&
      std::equal (text.begin (), text.end (), lower.begin (),
      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

/* Whether every JSON reader takes a number as JSON writes it: an integer
 * that fits 64 bits, or another number that a double holds without
 * overflowing or underflowing (jansson and simdjson refuse some of the
 * rest, though JSON's grammar allows them). */
bool
is_portable_number (std::string_view number, bool integer, bool exponent)
{
  /* Short numbers, the usual ones, are fine without converting them. */
  if (!exponent && number.size () <= 18)
    return true;
  const char *end = number.data () + number.size ();
  if (integer) {
    std::int64_t value = 0;
    return std::from_chars (number.data (), end, value).ec == std::errc ();
  }
  double real = 0;
  auto [stop, status] = std::from_chars (number.data (), end, real);
  return status == std::errc () && stop == end && std::isfinite (real);
}

/* Whether a number is already written as JSON writes it and short enough
 * for every reader: [-]digits[.digits], no leading zero before another
 * digit, at most 18 characters. Most numbers are, and they are copied as
 * they stand without the full reading below. */
bool
is_plain_number (std::string_view text)
{
  if (text.size () > 18)
    return false;
  const char *p = text.data (), *end = p + text.size ();
  if (p < end && *p == '-')
    ++p;
  const char *whole = p;
  p = skip_digits (p, end);
  if (p == whole || (p - whole > 1 && *whole == '0'))
    return false;
  if (p == end)
    return true;
  if (*p != '.')
    return false;
  const char *fraction = ++p;
  p = skip_digits (p, end);
  return p == end && p != fraction;
}

/* Appends a valid xs:decimal or xs:float (finite: INF and NaN are not JSON
 * numbers) as the JSON number of the same value, with the fewest changes to
 * its digits: no '+', no leading zeros but the one before a point, a digit
 * on each side of the point ("+007" is 7, "-.5" is -0.5, "5.e3" is 5.0e3).
 * False, with out unchanged, for any other text and for a number that some
 * JSON reader cannot hold. */
bool
append_number (Json & out, std::string_view text)
{
  const char *p = text.data (), *end = p + text.size ();
  bool negative = p < end && *p == '-';
  bool plus = p < end && *p == '+';
  if (negative || plus)
    ++p;
  const char *whole = p;
  p = skip_digits (p, end);
  const char *whole_end = p;
  const char *fraction = nullptr, *fraction_end = nullptr;
  if (p < end && *p == '.') {
    fraction = ++p;
    p = fraction_end = skip_digits (p, end);
  }
  if (whole == whole_end && fraction == fraction_end)
    return false;
  const char *exponent = p;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '-' || *p == '+'))
      ++p;
    const char *digits = p;
    p = skip_digits (p, end);
    if (p == digits)
      return false;
  }
  if (p != end)
    return false;
  bool integer = !fraction && exponent == end;
  bool leading_zeros = whole_end - whole > 1 && *whole == '0';
  if (!plus && !leading_zeros && whole != whole_end &&
      (!fraction || fraction != fraction_end)) {
    /* Written as JSON writes it, the usual case: copied. */
    if (!is_portable_number (text, integer, exponent != end))
      return false;
    out += text;
    return true;
  }
  while (whole_end - whole > 1 && *whole == '0')
    ++whole;
  std::size_t mark = out.size ();
  if (negative)
    out += '-';
  if (whole == whole_end)
    out += '0';
  else
    out += std::string_view (whole, whole_end - whole);
  if (fraction) {
    out += '.';
    if (fraction == fraction_end)
      out += '0';
    else
      out += std::string_view (fraction, fraction_end - fraction);
  }
  out += std::string_view (exponent, end - exponent);
  if (is_portable_number (out.since (mark), integer,
          exponent != end))
    return true;
  out.cut (mark);
  return false;
}

/* A value of any other form than a plain number. */
__attribute__ ((noinline)) void
append_other_value (Json & out, std::string_view text, std::string_view value,
    ValueKind kind)
{
  if (kind == ValueKind::kNumber && append_number (out, value))
    return;
  if (kind == ValueKind::kBoolean && equals_ignoring_case (value, "true"))
    out += "true";
  else if (kind == ValueKind::kBoolean && equals_ignoring_case (value, "false"))
    out += "false";
  else
    append_string (out, text);
}

/* Most values are numbers written as JSON writes them. */
inline void
append_value (Json & out, std::string_view text, ValueKind kind)
{
  std::string_view value = trimmed (text);
  if (kind == ValueKind::kNumber && is_plain_number (value))
    out += value;
  else
    append_other_value (out, text, value, kind);
}

/* The prefixes of one JSON document's foreign namespaces, each bound to one
 * name. */
class Context {
public:
  /* The prefix under which the JSON names ns. */
  const std::string & prefix_of (const Ns * ns)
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

  void write (Json & out) const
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

/* Writes one JSON document (a frame, an event's payload) from elements of
 * the parsed document. */
class Writer {
public:
  explicit Writer (std::string & out) : out_ (out) {}

  void write_frame (const Node * frame)
  {
    out_ += "{\"Frame\":[";
    std::size_t body = out_.size ();
    write_object (frame);
    write_context (body);
    out_ += "]}";
  }

  /* {"UtcTime":...,"Source":{...},"Key":{...},"Data":{...}} of a
   * tt:Message; a part it lacks is left out. */
  void write_event (const Node * message)
  {
    std::size_t body = out_.size ();
    out_ += '{';
    bool first = true;
    std::string time;
    if (attribute_of (message, "UtcTime", time)) {
      out_ += "\"UtcTime\":";
      append_string (out_, time);
      first = false;
    }
    for (const char *part : {"Source", "Key", "Data"}) {
      const Node *items = child_element (message, kStreamNamespace, part);
      if (!items)
        continue;
      if (!first)
        out_ += ',';
      first = false;
      out_ += '"';
      out_ += part;
      out_ += "\":";
      write_items (items);
    }
    out_ += '}';
    write_context (body);
  }

private:
  /* The "@context" member first in the object that starts at body. */
  void write_context (std::size_t body)
  {
    if (context_.empty ())
      return;
    std::string members;
    {
      Json json (members);
      context_.write (json);
      if (out_.at (body + 1) != '}')
        json += ',';
    }
    out_.insert (body + 1, members);
  }

  /* A member's key: the local name, after the prefix of a namespace that
   * is not ONVIF's, and "@" before an attribute's. */
  void write_key (bool attribute, const Ns * ns, const Name * local)
  {
    if (!ns || ns->onvif)
      out_ += attribute ? local->attribute_key () : local->member_key ();
    else
      write_foreign_key (attribute, ns, local);
  }

  __attribute__ ((noinline)) void write_foreign_key (bool attribute,
      const Ns * ns, const Name * local)
  {
    out_ += attribute ? "\"@" : "\"";
    append_escaped (out_, context_.prefix_of (ns));
    out_ += ':';
    out_ += local->text;
    out_ += "\":";
  }

  static ValueKind kind_of (const Node * node)
  {
    return node->onvif () ? node->name->info->as_element : ValueKind::kString;
  }

  /* Whether an ONVIF element child always repeats in an ONVIF element
   * parent. */
  static bool repeats_in (const Name * parent, const Name * child)
  {
    const auto & parents = child->info->repeats_in;
    return !parents.empty () && std::find (parents.begin (), parents.end (),
        parent->info) != parents.end ();
  }

  /* An element's value: text alone for a simple element without
   * attributes (null when there is none), an object otherwise. */
  void write_value (const Node * node)
  {
    if (!node->properties && !node->children) {
      if (!node->has_text)
        out_ += "null";
      else
        append_value (out_, node->text_view (), kind_of (node));
      return;
    }
    write_object (node);
  }

  void write_object (const Node * node)
  {
    out_ += '{';
    bool first = true;
    auto separate = [&]() {
      if (!first)
        out_ += ',';
      first = false;
    };
    bool onvif = node->onvif ();
    for (const Attr *attribute = node->properties; attribute;
        attribute = attribute->next) {
      separate ();
      write_key (true, attribute->ns, attribute->name);
      append_value (out_, attribute->value, onvif && !attribute->ns ?
          attribute->name->info->as_attribute : ValueKind::kString);
    }
    const Name *parent = onvif ? node->name : nullptr;
    for (const Node *child = node->names; child; child = child->next_name) {
      separate ();
      write_member (parent, child);
    }
    if (node->has_text) {
      separate ();
      out_ += "\"#text\":";
      append_value (out_, node->text_view (), kind_of (node));
    }
    out_ += '}';
  }

  /* The member of the first element of a name, with every later sibling of
   * the same name. */
  void write_member (const Name * parent, const Node * first)
  {
    write_key (false, first->ns, first->name);
    bool array = first->same_count > 1 ||
        (parent && first->onvif () && repeats_in (parent, first->name));
    if (!array) {
      write_value (first);
      return;
    }
    out_ += '[';
    for (const Node *each = first; each; each = each->next_same) {
      if (each != first)
        out_ += ',';
      write_value (each);
    }
    out_ += ']';
  }

  /* An item's value: a SimpleItem's Value as a string (its schema type is
   * any simple type), null without one; an ElementItem's content as an
   * object of its elements, null when it has none. */
  void write_item (const Node * item)
  {
    std::string value;
    if (item->name->text == "SimpleItem") {
      if (attribute_of (item, "Value", value))
        append_string (out_, value);
      else
        out_ += "null";
      return;
    }
    if (!item->children) {
      out_ += "null";
      return;
    }
    out_ += '{';
    for (const Node *child = item->names; child; child = child->next_name) {
      if (child != item->names)
        out_ += ',';
      write_member (nullptr, child);
    }
    out_ += '}';
  }

  /* {"<Name>": <value>, ...} of a tt:Source, tt:Key or tt:Data; items of
   * one name are an array of their values, in order. */
  void write_items (const Node * items)
  {
    struct Item {
      std::string name;
      const Node *node;
    };
    std::vector<Item> named;
    for (const Node *child = items->children; child; child = child->next) {
      std::string name;
      if ((is_stream_element (child, "SimpleItem") ||
              is_stream_element (child, "ElementItem")) &&
          attribute_of (child, "Name", name))
        named.push_back ({std::move (name), child});
    }
    out_ += '{';
    for (std::size_t i = 0; i < named.size (); ++i) {
      auto same = [&](const Item & other) { return other.name == named[i].name; };
      if (std::any_of (named.begin (), named.begin () + i, same))
        continue;
      if (out_.back () != '{')
        out_ += ',';
      append_string (out_, named[i].name);
      out_ += ':';
      if (std::count_if (named.begin () + i, named.end (), same) == 1) {
        write_item (named[i].node);
        continue;
      }
      out_ += '[';
      bool first_entry = true;
      for (std::size_t j = i; j < named.size (); ++j) {
        if (!same (named[j]))
          continue;
        if (!first_entry)
          out_ += ',';
        first_entry = false;
        write_item (named[j].node);
      }
      out_ += ']';
    }
    out_ += '}';
  }

  Json out_;
  Context context_;
};

/* ---- Topics ---------------------------------------------------------------- */

/* A topic level as it is, with '%' and what MQTT gives a meaning in a topic
 * written the way URLs write them. */
void
append_level (std::string & out, std::string_view value)
{
  for (char c : value) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '#': out += "%23"; break;
      case '+': out += "%2B"; break;
      default: out += c;
    }
  }
}

/* The event's topic: the notification's topic expression without the
 * namespace prefix of each level, then '&' and the Source items' values. */
std::string
event_topic (std::string_view prefix, std::string_view expression,
    const Node * message)
{
  std::string topic = topic_part (prefix) + "/onvif-ej/";
  bool first = true;
  while (true) {
    std::size_t slash = expression.find ('/');
    std::string_view level = expression.substr (0, slash);
    std::size_t colon = level.find (':');
    if (colon != std::string_view::npos)
      level.remove_prefix (colon + 1);
    if (!first)
      topic += '/';
    first = false;
    append_level (topic, level);
    if (slash == std::string_view::npos)
      break;
    expression.remove_prefix (slash + 1);
  }
  topic += "/&";
  first = true;
  if (const Node *source = child_element (message, kStreamNamespace, "Source"))
    for (const Node *item = source->children; item; item = item->next) {
      std::string value;
      if (!is_stream_element (item, "SimpleItem"))
        continue;
      attribute_of (item, "Value", value);
      if (!first)
        topic += '/';
      first = false;
      append_level (topic, value);
    }
  return topic;
}

/* The message of one wsnt:NotificationMessage, or why there is none. */
void
map_notification (const Node * notification, std::string_view prefix,
    Mapped & mapped)
{
  const Node *topic = child_element (notification, kNotificationNamespace,
      "Topic");
  const Node *wrapper = child_element (notification, kNotificationNamespace,
      "Message");
  const Node *message = wrapper ?
      child_element (wrapper, kStreamNamespace, "Message") : nullptr;
  std::string_view expression = topic ? trimmed (topic->text_view ()) :
      std::string_view ();
  if (expression.empty ()) {
    mapped.events_left_out.push_back ("a notification without a topic");
    return;
  }
  if (!message) {
    std::string reason = "the notification on ";
    {
      Json json (reason);
      append_escaped (json, expression);
    }
    mapped.events_left_out.push_back (reason + " has no tt:Message");
    return;
  }
  Event event;
  event.topic = event_topic (prefix, expression, message);
  std::string operation;
  event.retain = attribute_of (message, "PropertyOperation", operation);
  if (operation != "Deleted")
    Writer (event.payload).write_event (message);
  mapped.events.push_back (std::move (event));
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

namespace {

constexpr int kKeptNames = 4096;

/* Appends the document's frames to frames and, when events is given, its
 * notifications to events; adds nothing when it returns false. */
bool
map_parts (std::string_view document, std::string_view topic_prefix,
    std::vector<Frame> & frames, Mapped * events, std::string & error)
{
  if (document.size () > kMaxDocumentBytes) {
    error = "document of " + std::to_string (document.size ()) +
        " bytes is larger than " + std::to_string (kMaxDocumentBytes);
    return false;
  }
  static std::once_flag initialised;
  std::call_once (initialised, xmlInitParser);
  /* Room for the JSON of a document of one frame, the usual kind, taken
   * before the parse: glibc gathers its freed small blocks at the first
   * large request, and this way the parse's own request finds them
   * gathered instead of paying for it a second time. */
  std::string room_for_one;
  room_for_one.reserve (document.size ());
  /* The thread's parser is kept from one document to the next, and with it
   * the dictionary of the names it has read: the next document's names are
   * found there instead of being added again. What the parser holds of the
   * document itself (its input) is given back as the mapping returns, and
   * a parser whose dictionary has grown past kKeptNames (a document of
   * many names) is not kept. */
  struct Parser {
    std::unique_ptr<xmlParserCtxt, ContextFree> context;
    Names names;              /* of the context's dictionary */
  };
  thread_local Parser parser;
  auto & context = parser.context;
  if (!context)
    context.reset (xmlNewParserCtxt ());
  if (!context) {
    error = "out of memory";
    return false;
  }
  struct Keep {
    ~Keep ()
    {
      if (xmlDictSize (parser.context->dict) > kKeptNames) {
        parser.context.reset ();
        parser.names.clear ();
      } else {
        xmlCtxtReset (parser.context.get ());
      }
    }
  } keep;
  /* The tree is this thread's arena's until the mapping returns. */
  thread_local Arena arena;
  struct Release {
    ~Release () { arena.reset (); }
  } release;
  Builder builder (arena, parser.names);
  builder.attach (context.get ());
  /* No network, no external DTD, no entity substitution; a DTD of the
   * document's own is refused below. The document libxml2 gives back has
   * no elements: only the DTD, if there was one. */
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
  const Node *root = builder.root ();
  if (!root || !is_stream_element (root, "MetadataStream")) {
    error = "not an ONVIF metadata stream: the root is not tt:MetadataStream";
    return false;
  }
  auto each_frame = [root](auto visit) {
    for (const Node *part = root->children; part; part = part->next)
      if (is_stream_element (part, "VideoAnalytics"))
        for (const Node *frame = part->children; frame; frame = frame->next)
          if (is_stream_element (frame, "Frame"))
            visit (frame);
  };
  std::size_t count = 0;
  each_frame ([&count](const Node *) { ++count; });
  /* A frame's JSON is a little shorter than its XML: the document's share
   * is room enough for most frames, and no more than the document in all. */
  std::size_t room = count ? document.size () / count : 0;
  frames.reserve (frames.size () + count);
  each_frame ([&](const Node * frame) {
        Frame & mapped = frames.emplace_back ();
        attribute_of (frame, "Source", mapped.source);
        if (count == 1)
          mapped.json.swap (room_for_one);
        else
          mapped.json.reserve (room);
        Writer (mapped.json).write_frame (frame);
      });
  if (events)
    for (const Node *part = root->children; part; part = part->next)
      if (is_stream_element (part, "Event"))
        for (const Node *notification = part->children; notification;
            notification = notification->next)
          if (is_element (notification, kNotificationNamespace,
                  "NotificationMessage"))
            map_notification (notification, topic_prefix, *events);
  return true;
}

}  // namespace

bool
map_document (std::string_view document, std::string_view topic_prefix,
    Mapped & mapped, std::string & error)
{
  return map_parts (document, topic_prefix, mapped.frames, &mapped, error);
}

bool
map_document (std::string_view document, std::vector<Frame> & frames,
    std::string & error)
{
  return map_parts (document, "", frames, nullptr, error);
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
module_level (std::string_view source)
{
  if (source.empty ())
    return "Default";
  std::string level;
  append_level (level, source);
  return level;
}

std::string
topic (std::string_view prefix, std::string_view profile_token,
    std::string_view source)
{
  return topic_part (prefix) + "/onvif-mj/VideoAnalytics/" +
      topic_part (profile_token) + "/" + module_level (source);
}

}  // namespace onvifjson
