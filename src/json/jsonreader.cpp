#include "json/jsonreader.h"

#include "json/json2xml.h"

#ifdef HAVE_SIMDJSON

#include <simdjson.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/json2xmlconvert.h"

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

/* simdjson's values for the conversion (see json2xmlconvert.h). The
 * document is one that jansson reads alike (see Fast::parse), so an integer
 * is always a signed 64-bit one and no text holds a NUL. */
class SimdReversed;

class SimdValue {
public:
  SimdValue () = default;
  explicit SimdValue (dom::element element)
  : element_ (element), present_ (true)
  {
  }

  explicit operator bool () const
  {
    return present_;
  }
  /* jansson keeps the last of duplicate names, so the whole object is
   * searched; the objects of a frame have a handful of members. */
  SimdValue operator[] (const char *key) const
  {
    SimdValue found;
    if (!is (Type::OBJECT))
      return found;
    const std::string_view name (key);
    const dom::object object = element_.get_object ().value_unsafe ();
    for (dom::key_value_pair member : object)
      if (member.key == name)
        found = SimdValue (member.value);
    return found;
  }
  /* Each member is compared with every name: the objects of a frame have a
   * handful of members and a lookup wants two to four of them. */
  void members (const std::string_view * names, SimdValue * values,
      size_t n) const
  {
    for (size_t i = 0; i < n; i++)
      values[i] = SimdValue ();
    if (!is (Type::OBJECT))
      return;
    const dom::object object = element_.get_object ().value_unsafe ();
    for (dom::key_value_pair member : object) {
      for (size_t i = 0; i < n; i++) {
        if (member.key.size () == names[i].size ()
            && member.key[0] == names[i][0]
            && memcmp (member.key.data (), names[i].data (),
                names[i].size ()) == 0)
          values[i] = SimdValue (member.value);
      }
    }
  }
  bool is_string () const
  {
    return is (Type::STRING);
  }
  const char *string () const
  {
    return element_.get_c_str ().value_unsafe ();
  }
  bool is_number () const
  {
    return is (Type::INT64) || is (Type::DOUBLE);
  }
  double number () const
  {
    if (is (Type::INT64))
      return static_cast<double> (element_.get_int64 ().value_unsafe ());
    return element_.get_double ().value_unsafe ();
  }
  long long integer () const
  {
    return is (Type::INT64) ? element_.get_int64 ().value_unsafe () : 0;
  }
  size_t size () const
  {
    return is (Type::ARRAY) ? element_.get_array ().value_unsafe ().size ()
        : 0;
  }

  class Iterator {
  public:
    explicit Iterator (dom::array::iterator at)
    : at_ (at)
    {
    }
    SimdValue operator* () const
    {
      return SimdValue (*at_);
    }
    Iterator & operator++ ()
    {
      ++at_;
      return *this;
    }
    bool operator!= (const Iterator & other) const
    {
      return at_ != other.at_;
    }
  private:
    dom::array::iterator at_;
  };

  /* Two default iterators are equal: no elements for any other value. */
  struct Range {
    dom::array::iterator first, last;
    Iterator begin () const
    {
      return Iterator (first);
    }
    Iterator end () const
    {
      return Iterator (last);
    }
  };
  Range elements () const
  {
    if (!is (Type::ARRAY))
      return {};
    dom::array array = element_.get_array ().value_unsafe ();
    return {array.begin (), array.end ()};
  }

  SimdReversed reversed () const;

private:
  bool is (Type type) const
  {
    return present_ && element_.type () == type;
  }

  dom::element element_;
  bool present_ = false;
};

/* The tape runs forwards only: the elements are gathered first, on the
 * stack for an outline of usual size. */
class SimdReversed {
public:
  explicit SimdReversed (const SimdValue & value)
  {
    for (SimdValue element : value.elements ()) {
      if (count_ < local_.size ()) {
        local_[count_] = element;
      } else {
        if (heap_.empty ())
          heap_.assign (local_.begin (), local_.end ());
        heap_.push_back (element);
      }
      count_++;
    }
  }
  SimdReversed (const SimdReversed &) = delete;
  SimdReversed & operator= (const SimdReversed &) = delete;

  class Iterator {
  public:
    Iterator (const SimdValue * at)
    : at_ (at)
    {
    }
    SimdValue operator* () const
    {
      return at_[-1];
    }
    Iterator & operator++ ()
    {
      --at_;
      return *this;
    }
    bool operator!= (const Iterator & other) const
    {
      return at_ != other.at_;
    }
  private:
    const SimdValue *at_;
  };
  Iterator begin () const
  {
    return data () + count_;
  }
  Iterator end () const
  {
    return data ();
  }
private:
  const SimdValue *data () const
  {
    return heap_.empty () ? local_.data () : heap_.data ();
  }
  std::array<SimdValue, 32> local_ {};
  std::vector<SimdValue> heap_;
  size_t count_ = 0;
};

inline SimdReversed
SimdValue::reversed () const
{
  return SimdReversed (*this);
}

/* Whether every integer of the document last parsed is one that jansson
 * takes: simdjson keeps unsigned ones up to 2^64 ("u" on its tape),
 * jansson refuses any beyond the signed 64-bit range. The tape is read
 * rather than the document's values walked: each word has its type in the
 * top byte, and word 0 holds the index of the last word. A number's second
 * word is its value, whose top byte may look like "u" too: one pass without
 * branches looks for any such byte, and only a document that has one is
 * read again word by word. */
bool
integers_fit_jansson (const dom::parser & parser)
{
  const uint64_t *tape = parser.doc.tape.get ();
  const uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  /* A top byte of 'u' leaves x's top byte 0, and x - 1 then sets bit 63:
   * shifts, subtractions and ors, which the compiler does several words at
   * a time. */
  uint64_t candidates = 0;
  for (uint64_t i = 1; i < end; i++)
    candidates |= ((tape[i] ^ (uint64_t {'u'} << 56)) >> 56) - 1;
  if (!(candidates >> 63))
    return true;
  for (uint64_t i = 1; i < end;) {
    switch (static_cast<char> (tape[i] >> 56)) {
      case 'u':
        return false;
      case 'l':
      case 'd':
        i += 2;
        break;
      default:
        i++;
        break;
    }
  }
  return true;
}

/* jansson refuses \u0000 in strings and member names, where simdjson keeps
 * a NUL. The escape is looked for in the bytes, at once rather than in each
 * string, at each backslash (usually none, found at memchr's speed); text
 * that only looks like it ("\\u0000", an escaped backslash) sends its
 * document to jansson too, which reads it as it always has. */
bool
may_escape_nul (const char *data, size_t size)
{
  static const char escape[] = "\\u0000";
  const char *end = data + size;
  for (const char *at = data; (at = static_cast<const char *> (memchr (at,
                  '\\', end - at))) != nullptr; at++)
    if (static_cast<size_t> (end - at) >= sizeof escape - 1
        && memcmp (at, escape, sizeof escape - 1) == 0)
      return true;
  return false;
}

/* The parser's memory after a document larger than this is given back (it
 * takes about 15 bytes per byte of input, with the copy), so that one large
 * document does not stay with the stream for its life. */
constexpr size_t kKeptCapacity = 256 * 1024;

}  // namespace

struct JsonReader::Fast {
  dom::parser parser;
  /* The input, copied with the padding simdjson reads beyond its end. */
  std::unique_ptr<char[]> input;
  size_t input_capacity = 0;
  dom::element root;
  bool active = false;

  bool parse (const char *data, size_t size)
  {
    if (size == 0 || may_escape_nul (data, size))
      return false;
    if (size + simdjson::SIMDJSON_PADDING > input_capacity) {
      input_capacity = size + size / 2 + simdjson::SIMDJSON_PADDING;
      input.reset (new char[input_capacity]);
    }
    memcpy (input.get (), data, size);
    if (parser.parse (input.get (), size, false).get (root))
      return false;
    /* jansson takes one object or array, nothing else. */
    if (root.type () != Type::OBJECT && root.type () != Type::ARRAY)
      return false;
    active = integers_fit_jansson (parser);
    return active;
  }

  void clear ()
  {
    active = false;
    if (parser.capacity () > kKeptCapacity)
      parser = dom::parser ();
    if (input_capacity > kKeptCapacity) {
      input.reset ();
      input_capacity = 0;
    }
  }
};

JsonReader::JsonReader ()
: fast_ (new Fast)
{
}

bool
JsonReader::has_fast_parser ()
{
  return true;
}

bool
JsonReader::fast () const
{
  return fast_->active;
}

bool
JsonReader::convert_into (GString * out, guint64 * timestamp,
    gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
    GError ** error, Json2XmlClassOutput class_output,
    const char **utc_time) const
{
  if (fast_->active)
    return json2xml_conversion::convert_document (out, SimdValue
        (fast_->root), timestamp, sample_frame, {exclude_polygon, class_map,
          class_output}, error, utc_time);
  return json2xml_convert_into (out, jansson_root_, timestamp,
      exclude_polygon, sample_frame, class_map, error, class_output,
      utc_time);
}

#else /* !HAVE_SIMDJSON: jansson alone */

struct JsonReader::Fast {
  bool parse (const char *, size_t)
  {
    return false;
  }
  void clear ()
  {
  }
};

JsonReader::JsonReader () = default;

bool
JsonReader::has_fast_parser ()
{
  return false;
}

bool
JsonReader::fast () const
{
  return false;
}

bool
JsonReader::convert_into (GString * out, guint64 * timestamp,
    gboolean exclude_polygon, gboolean sample_frame, GHashTable * class_map,
    GError ** error, Json2XmlClassOutput class_output,
    const char **utc_time) const
{
  return json2xml_convert_into (out, jansson_root_, timestamp,
      exclude_polygon, sample_frame, class_map, error, class_output,
      utc_time);
}

#endif

JsonReader::~JsonReader ()
{
  clear ();
}

bool
JsonReader::parse (const char *data, size_t size, json_error_t * error)
{
  clear ();
  if (fast_ && fast_->parse (data, size))
    return true;
  jansson_root_ = json_loadb (data, size, 0, error);
  return jansson_root_ != nullptr;
}

void
JsonReader::clear ()
{
  if (fast_)
    fast_->clear ();
  if (jansson_root_) {
    json_decref (jansson_root_);
    jansson_root_ = nullptr;
  }
}
