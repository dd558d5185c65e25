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

/* The document last parsed, as simdjson lays it out: one tape of 64-bit
 * words, each with its type in the top byte, and the strings, each a 32-bit
 * length, the bytes and a NUL. */
struct Tape {
  const uint64_t *words;
  const uint8_t *strings;
};

constexpr uint64_t kValueMask = simdjson::internal::JSON_VALUE_MASK;

inline char
type_of (const uint64_t * word)
{
  return static_cast<char> (*word >> 56);
}

/* The word after the value at word: beyond the matching end of an array or
 * object, whose own word holds that index; past the second word of a
 * number. '[' and '{' are the only types that or 0x20 makes '{'; of the
 * low six bits of each type, those of 'l', 'd' and 'u' pick the bits of
 * kNumbers (no other type has theirs). */
inline const uint64_t *
after (const Tape * tape, const uint64_t * word)
{
  constexpr uint64_t kNumbers = uint64_t {1} << ('l' & 63)
      | uint64_t {1} << ('d' & 63) | uint64_t {1} << ('u' & 63);
  const unsigned type = static_cast<unsigned char> (type_of (word));
  if ((type | 0x20) == '{')
    return tape->words + static_cast<uint32_t> (*word);
  return word + 1 + ((kNumbers >> (type & 63)) & 1);
}

/* simdjson's values for the conversion (see json2xmlconvert.h), read from
 * its tape directly: a value is the position of its word, one load from its
 * type and its number, and the conversion walks each array and object once.
 * The document is one that jansson reads alike (see Fast::parse), so an
 * integer is always a signed 64-bit one and no text holds a NUL. */
class SimdReversed;

class SimdValue {
public:
  SimdValue () = default;
  SimdValue (const Tape * tape, const uint64_t * word)
  : word_ (word), tape_ (tape)
  {
  }

  explicit operator bool () const
  {
    return word_ != nullptr;
  }
  /* jansson keeps the last of duplicate names, so the whole object is
   * searched; the objects of a frame have a handful of members. */
  SimdValue operator[] (const char *key) const
  {
    const std::string_view name (key);
    SimdValue found;
    members (&name, &found, 1);
    return found;
  }
  /* The names differ from each other. An object whose members are exactly
   * the names, in their order (as a camera writes each of its objects),
   * has each member compared with its own name alone; any other has each
   * member compared with every name: the objects of a frame have a handful
   * of members and a lookup wants two to four of them. */
  void members (const std::string_view * names, SimdValue * values,
      size_t n) const
  {
    if (is ('{') && ((*word_ >> 32) & simdjson::internal::JSON_COUNT_MASK)
        == n && members_in_order (names, values, n))
      return;
    for (size_t i = 0; i < n; i++)
      values[i] = SimdValue ();
    if (!is ('{'))
      return;
    const uint64_t *end = tape_->words + static_cast<uint32_t> (*word_) - 1;
    for (const uint64_t *key = word_ + 1; key != end;) {
      const uint64_t *value = key + 1;
      for (size_t i = 0; i < n; i++)
        if (is_named (key, names[i]))
          values[i] = SimdValue (tape_, value);
      key = after (tape_, value);
    }
  }
  bool is_string () const
  {
    return is ('"');
  }
  const char *string () const
  {
    return reinterpret_cast<const char *> (tape_->strings + (*word_ &
            kValueMask) + sizeof (uint32_t));
  }
  bool is_number () const
  {
    return is ('l') || is ('d');
  }
  double number () const
  {
    if (is ('l'))
      return static_cast<double> (integer ());
    double value;
    memcpy (&value, word_ + 1, sizeof value);
    return value;
  }
  long long integer () const
  {
    if (!is ('l'))
      return 0;
    int64_t value;
    memcpy (&value, word_ + 1, sizeof value);
    return value;
  }
  /* As simdjson counts: saturated at 2^24 - 1. */
  size_t size () const
  {
    return is ('[') ? (*word_ >> 32) & simdjson::internal::JSON_COUNT_MASK
        : 0;
  }

  class Iterator {
  public:
    Iterator (const Tape * tape, const uint64_t * at)
    : at_ (at), tape_ (tape)
    {
    }
    SimdValue operator* () const
    {
      return SimdValue (tape_, at_);
    }
    Iterator & operator++ ()
    {
      at_ = after (tape_, at_);
      return *this;
    }
    bool operator!= (const Iterator & other) const
    {
      return at_ != other.at_;
    }
  private:
    const uint64_t *at_;
    const Tape *tape_;
  };

  /* Two null iterators are equal: no elements for any other value. */
  struct Range {
    const Tape *tape;
    const uint64_t *first, *last;
    Iterator begin () const
    {
      return {tape, first};
    }
    Iterator end () const
    {
      return {tape, last};
    }
  };
  Range elements () const
  {
    if (!is ('['))
      return {};
    return {tape_, word_ + 1, tape_->words + static_cast<uint32_t> (*word_)
          - 1};
  }

  SimdReversed reversed () const;

private:
  bool is (char type) const
  {
    return word_ && type_of (word_) == type;
  }

  /* Whether the member name at key is name. */
  bool is_named (const uint64_t * key, std::string_view name) const
  {
    const uint8_t *text = tape_->strings + (*key & kValueMask);
    uint32_t length;
    memcpy (&length, text, sizeof length);
    return length == name.size () && text[4] == name[0]
        && memcmp (text + 4, name.data (), length) == 0;
  }

  /* Fills values when the object's n members have the n names in order. */
  bool members_in_order (const std::string_view * names, SimdValue * values,
      size_t n) const
  {
    const uint64_t *key = word_ + 1;
    for (size_t i = 0; i < n; i++) {
      if (!is_named (key, names[i]))
        return false;
      values[i] = SimdValue (tape_, key + 1);
      key = after (tape_, key + 1);
    }
    return true;
  }

  const uint64_t *word_ = nullptr;
  const Tape *tape_ = nullptr;
};

/* The tape runs forwards only: the elements' words are gathered first, on
 * the stack for an outline of usual size. */
class SimdReversed {
public:
  SimdReversed (const Tape * tape, SimdValue::Range range)
  : tape_ (tape)
  {
    for (const uint64_t *at = range.first; at != range.last;
        at = after (tape, at)) {
      if (count_ < kLocal) {
        local_[count_] = at;
      } else {
        if (heap_.empty ())
          heap_.assign (local_, local_ + kLocal);
        heap_.push_back (at);
      }
      count_++;
    }
  }
  SimdReversed (const SimdReversed &) = delete;
  SimdReversed & operator= (const SimdReversed &) = delete;

  class Iterator {
  public:
    Iterator (const Tape * tape, const uint64_t * const *at)
    : at_ (at), tape_ (tape)
    {
    }
    SimdValue operator* () const
    {
      return SimdValue (tape_, at_[-1]);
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
    const uint64_t *const *at_;
    const Tape *tape_;
  };
  Iterator begin () const
  {
    return {tape_, data () + count_};
  }
  Iterator end () const
  {
    return {tape_, data ()};
  }
private:
  static constexpr size_t kLocal = 32;
  const uint64_t *const *data () const
  {
    return heap_.empty () ? local_ : heap_.data ();
  }
  const Tape *tape_;
  /* Only the first count_ are ever read. */
  const uint64_t *local_[kLocal];
  std::vector<const uint64_t *> heap_;
  size_t count_ = 0;
};

inline SimdReversed
SimdValue::reversed () const
{
  return SimdReversed (tape_, elements ());
}

/* Whether every integer of the document last parsed is one that jansson
 * takes: simdjson keeps unsigned ones up to 2^64 ("u" on its tape),
 * jansson refuses any beyond the signed 64-bit range. The tape is read
 * rather than the document's values walked: each word has its type in the
 * top byte, and word 0 holds the index of the last word. A number's second
 * word is its value, whose top byte may look like "u" too: one pass without
 * branches looks for any such byte, and only a document that has one is
 * read again word by word. */
/* Whether a word of the n at words has 'u' for its top byte. A top byte
 * of 'u' leaves x's top byte 0, and x - 1 then sets bit 63: shifts,
 * subtractions and ors, which the compiler does several words at a time,
 * into four sums so that one does not wait for the other, and on x86-64
 * four words to an instruction where the processor has AVX2, or AVX-512
 * (whose 64-bit lanes take the pass in about a third of AVX2's time). */
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__ ((target_clones ("avx512f", "avx2", "default")))
#endif
bool
may_hold_unsigned (const uint64_t * words, size_t n)
{
  auto candidate = [] (uint64_t x) {
    return ((x ^ (uint64_t {'u'} << 56)) >> 56) - 1;
  };
  uint64_t sums[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (size_t k = 0; k < 4; k++)
      sums[k] |= candidate (words[i + k]);
  for (; i < n; i++)
    sums[0] |= candidate (words[i]);
  return ((sums[0] | sums[1] | sums[2] | sums[3]) >> 63) != 0;
}

bool
integers_fit_jansson (const dom::parser & parser)
{
  const uint64_t *tape = parser.doc.tape.get ();
  const uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  if (!may_hold_unsigned (tape + 1, end - 1))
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

/* The parser's memory (about 15 bytes per byte of input, with the copy)
 * beyond this is given back after a document that needed less than a
 * quarter of it: a stream of large documents keeps what each needs instead
 * of taking it anew for every one (each page of it a fault), and one large
 * document does not stay with the stream for its life. */
constexpr size_t kKeptCapacity = 256 * 1024;

inline bool
give_back (size_t capacity, size_t used)
{
  return capacity > kKeptCapacity && used < capacity / 4;
}

}  // namespace

struct JsonReader::Fast {
  dom::parser parser;
  /* The input, copied with the padding simdjson reads beyond its end. */
  std::unique_ptr<char[]> input;
  size_t input_capacity = 0;
  Tape tape {};
  size_t size = 0;              /* of the document last parsed */
  bool active = false;
  /* The words of recent_map (referenced) for the names of the documents
   * read: kept from one document to the next. */
  json2xml_conversion::RecentClassWords recent;
  GHashTable *recent_map = nullptr;

  Fast () = default;
  Fast (const Fast &) = delete;
  Fast & operator= (const Fast &) = delete;
  ~Fast ()
  {
    if (recent_map)
      g_hash_table_unref (recent_map);
  }

  json2xml_conversion::RecentClassWords *recent_words (GHashTable * map)
  {
    if (map != recent_map) {
      recent.forget ();
      if (recent_map)
        g_hash_table_unref (recent_map);
      recent_map = map ? g_hash_table_ref (map) : nullptr;
    }
    return &recent;
  }

  bool parse (const char *data, size_t size)
  {
    this->size = size;
    if (size == 0 || may_escape_nul (data, size))
      return false;
    if (size + simdjson::SIMDJSON_PADDING > input_capacity) {
      input_capacity = size + size / 2 + simdjson::SIMDJSON_PADDING;
      input.reset (new char[input_capacity]);
    }
    memcpy (input.get (), data, size);
    dom::element root;
    if (parser.parse (input.get (), size, false).get (root))
      return false;
    /* jansson takes one object or array, nothing else. */
    if (root.type () != Type::OBJECT && root.type () != Type::ARRAY)
      return false;
    active = integers_fit_jansson (parser);
    tape = {parser.doc.tape.get (), parser.doc.string_buf.get ()};
    return active;
  }

  void clear ()
  {
    active = false;
    if (give_back (parser.capacity (), size))
      parser = dom::parser ();
    if (give_back (input_capacity, size)) {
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
        (&fast_->tape, fast_->tape.words + 1), timestamp, sample_frame,
        {exclude_polygon, class_map, class_output,
          fast_->recent_words (class_map)}, error, utc_time);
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
