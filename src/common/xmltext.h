/* Text rules shared by both XML writers.
 *
 * Documents are built by appending pieces, either to a GString or into
 * memory of a size worked out beforehand (Cursor). Numbers are written
 * exactly as printf writes them in the C locale, whatever the process locale
 * is, so that a camera configured for a decimal comma still produces valid
 * XML. Text taken from the input is escaped on the way in. */
#ifndef __XMLTEXT_H__
#define __XMLTEXT_H__

#include <glib.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace xmltext {

/* A double written as printf's "%f": fixed, six digits after the point. */
struct Fixed {
  double value;
};

/* A double written as printf's "%g": six significant digits. */
struct General {
  double value;
};

/* Text from the input, escaped for use in character data and attribute
 * values: & < > " ' become entities, tab, line feed and carriage return
 * become character references, and characters that XML 1.0 forbids become
 * U+FFFD. The text must be NUL-terminated UTF-8. */
struct Escaped {
  const char *text;
};

/* The two digits of each number below 100 ("00", "01" ... "99"), for
 * writing digits in pairs. */
struct DigitPairs {
  char text[200];
  constexpr DigitPairs () : text ()
  {
    for (int i = 0; i < 100; i++) {
      text[2 * i] = static_cast<char> ('0' + i / 10);
      text[2 * i + 1] = static_cast<char> ('0' + i % 10);
    }
  }
};
inline constexpr DigitPairs kDigitPairs;

/* "%f" of magnitude times 2^-bits (bits from 1 to 32, magnitude below
 * 2^63), with a minus sign when negative (also for a zero: printf writes
 * "-0.000000" for a negative zero): the value times 10^6 rounded half to
 * even, as printf rounds an exact tie. Writes at out, which has room for
 * the text, and returns the end. Every coordinate of a scene is of this
 * form: a 16-bit value times a power of two, their sums and halves. */
inline char *
write_fixed_units (char *out, guint64 magnitude, bool negative, int bits)
{
  const guint64 mask = (guint64 {1} << bits) - 1;
  const guint64 half = guint64 {1} << (bits - 1);
  guint64 whole = magnitude >> bits;
  /* Below 2^32 times 10^6: fits 64 bits. */
  const guint64 micro = (magnitude & mask) * 1000000u;
  guint64 fraction = micro >> bits;
  const guint64 rest = micro & mask;
  fraction += rest > half || (rest == half && (fraction & 1));
  if (fraction == 1000000u) {
    whole++;
    fraction = 0;
  }

  *out = '-';
  out += negative;
  /* Most coordinates lie within (-10, 10). */
  if (G_LIKELY (whole < 10))
    *out++ = static_cast<char> ('0' + whole);
  else
    out = std::to_chars (out, out + 20, whole).ptr;
  *out++ = '.';
  /* The six decimals as three pairs from one product: fraction / 10^4 in
   * 32.32 fixed point, its factor rounded up, errs by less than
   * 10^6 * 0.28 / 2^32 of a unit, too little to change the whole part
   * after each further times 100 (every value below 10^6 checked). */
  guint64 pairs = fraction * 429497u;
  memcpy (out, kDigitPairs.text + 2 * (pairs >> 32), 2);
  pairs = (pairs & 0xffffffffu) * 100;
  memcpy (out + 2, kDigitPairs.text + 2 * (pairs >> 32), 2);
  pairs = (pairs & 0xffffffffu) * 100;
  memcpy (out + 4, kDigitPairs.text + 2 * (pairs >> 32), 2);
  return out + 6;
}

/* The longest text of one Fixed, General or int: "%f" of the largest double
 * has 309 digits before the point. */
constexpr size_t kMaxNumberLength = 320;
/* The longest "%d" of a 32-bit integer: "-2147483648". */
constexpr size_t kMaxIntLength = 11;

/* Writes number at out and returns the end; out has room for
 * kMaxNumberLength characters, and those after the end may be written over
 * too. No NUL is written. */
char *write (char *out, Fixed number);
char *write (char *out, General number);
char *write (char *out, int value);
char *write (char *out, long long value);

/* The text of a number, written once into memory of its own and copied
 * wherever it is wanted: a piece of append_all and Cursor::put_all. */
class NumberText {
public:
  template <typename Number>
  explicit NumberText (Number number)
  : length_ (write (text_, number) - text_)
  {
  }

  /* Copies the text to out, which has room for kMaxNumberLength
   * characters, and returns its end; as with write, those after the end
   * may be written over too. A short text goes as one block of kShort
   * bytes, without a call. */
  char *put (char *out) const
  {
    if (G_LIKELY (length_ <= kShort))
      memcpy (out, text_, kShort);
    else
      memcpy (out, text_, length_);
    return out + length_;
  }

private:
  static constexpr size_t kShort = 16;
  char text_[kMaxNumberLength];
  size_t length_;
};

inline char *
write (char *out, const NumberText & text)
{
  return text.put (out);
}

/* Appends length bytes of text. Inline, and straight into the room the
 * GString has left (its public fields) when that suffices: documents are
 * built of many short pieces. */
inline void
append (GString * out, const char *text, size_t length)
{
  if (G_LIKELY (out->allocated_len - out->len > length)) {
    memcpy (out->str + out->len, text, length);
    out->len += length;
    out->str[out->len] = '\0';
  } else {
    g_string_append_len (out, text, length);
  }
}

/* Inline, so that the length of a literal is known when compiling. */
inline void
append (GString * out, const char *text)
{
  append (out, text, strlen (text));
}

inline void
append (GString * out, std::string_view text)
{
  append (out, text.data (), text.size ());
}

inline void
append (GString * out, const NumberText & number)
{
  char text[kMaxNumberLength];
  append (out, text, number.put (text) - text);
}

void append (GString * out, int value);
void append (GString * out, long long value);
void append (GString * out, Fixed number);
void append (GString * out, General number);
void append (GString * out, Escaped text);

namespace piece {

/* The most bytes a piece of append_all takes, and the piece written at
 * out, which has that room. A character array is a literal (or a constexpr
 * text like it), whose length is known when compiling; a pointer is a
 * NUL-terminated text; anything else is a number. */
template <typename Piece>
constexpr size_t
bound (const Piece & piece)
{
  if constexpr (std::is_array_v<Piece>)
    return sizeof (Piece) - 1;
  else if constexpr (std::is_pointer_v<Piece>)
    return strlen (piece);
  else if constexpr (std::is_same_v<Piece, std::string_view>)
    return piece.size ();
  else
    return kMaxNumberLength;
}

template <typename Piece>
char *
put (char *out, const Piece & piece)
{
  if constexpr (std::is_array_v<Piece>) {
    memcpy (out, piece, sizeof (Piece) - 1);
    return out + sizeof (Piece) - 1;
  } else if constexpr (std::is_pointer_v<Piece>) {
    const size_t length = strlen (piece);
    memcpy (out, piece, length);
    return out + length;
  } else if constexpr (std::is_same_v<Piece, std::string_view>) {
    memcpy (out, piece.data (), piece.size ());
    return out + piece.size ();
  } else {
    return write (out, piece);
  }
}

template <typename Piece>
constexpr bool kBounded = !std::is_same_v<Piece, Escaped>;

}  // namespace piece

/* Appends each piece in turn, each growing the GString as it needs. Out of
 * line and cold: the way of append_all when the GString is short of room,
 * rare once a stream's documents are written into room for them, and kept
 * out of the code that writes them (the walk of a document is large enough
 * that its first object waits for the code to be fetched). */
template <typename... Pieces>
G_GNUC_NO_INLINE __attribute__ ((cold)) void
append_each (GString * out, const Pieces &... pieces)
{
  (append (out, pieces), ...);
}

/* Appends each piece in turn: append_all (out, "<a x=\"", Fixed{x}, "\"/>").
 * Pieces of known bounds (no Escaped) go, when the GString has room for all
 * of them, straight into it through one position, its length and NUL set
 * once: a point's text is several pieces. */
template <typename... Pieces>
void
append_all (GString * out, const Pieces &... pieces)
{
  if constexpr ((piece::kBounded<Pieces> && ...)) {
    const size_t room = (piece::bound (pieces) + ...);
    if (G_LIKELY (out->allocated_len - out->len > room)) {
      char *position = out->str + out->len;
      ((position = piece::put (position, pieces)), ...);
      out->len = position - out->str;
      *position = '\0';
      return;
    }
    append_each (out, pieces...);
  } else {
    (append (out, pieces), ...);
  }
}

/* Writes into memory whose size was worked out beforehand. A piece that does
 * not fit is not written, nor is anything after it, and overflowed () turns
 * true: the memory is never written beyond its end. */
class Cursor {
public:
  Cursor (char *memory, size_t size)
  : begin_ (memory), position_ (memory), end_ (memory + size)
  {
  }

  void put (const char *text)
  {
    put (text, strlen (text));
  }
  void put (const char *text, size_t length)
  {
    if (!fits (length))
      return;
    memcpy (position_, text, length);
    position_ += length;
  }
  template <typename Number>
  void put (Number number)
  {
    if (G_LIKELY (!overflowed_ && room () >= kMaxNumberLength)) {
      position_ = write (position_, number);
      return;
    }
    /* Near the end: the number's own length decides. */
    char text[kMaxNumberLength];
    put (text, write (text, number) - text);
  }

  /* As append_all: pieces of known bounds through one position when all of
   * them fit. */
  template <typename... Pieces>
  void put_all (const Pieces &... pieces)
  {
    if constexpr ((piece::kBounded<Pieces> && ...)) {
      if (G_LIKELY (!overflowed_ && room () >= (piece::bound (pieces) + ...))) {
        char *position = position_;
        ((position = piece::put (position, pieces)), ...);
        position_ = position;
        return;
      }
    }
    (put (pieces), ...);
  }

  bool overflowed () const
  {
    return overflowed_;
  }
  size_t written () const
  {
    return position_ - begin_;
  }

private:
  size_t room () const
  {
    return end_ - position_;
  }
  bool fits (size_t length)
  {
    if (G_LIKELY (!overflowed_ && length <= room ()))
      return true;
    overflowed_ = true;
    return false;
  }

  char *begin_, *position_, *end_;
  bool overflowed_ = false;
};

}  // namespace xmltext

#endif /* __XMLTEXT_H__ */
