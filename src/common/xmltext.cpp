#include "common/xmltext.h"

#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace xmltext {

namespace {

/* The three digits of each number below 1000 as the bytes of a word, the
 * first digit in the lowest byte ("000" ... "999"). */
struct DigitTriples {
  guint32 word[1000];
  constexpr DigitTriples () : word ()
  {
    for (guint32 i = 0; i < 1000; i++)
      word[i] = ('0' + i / 100) | ('0' + i / 10 % 10) << 8
          | ('0' + i % 10) << 16;
  }
};
inline constexpr DigitTriples kDigitTriples;

/* The six digits of value (below 10^6, with leading zeros) as the bytes of
 * a word, the first digit in the lowest byte, the two highest bytes 0: two
 * triples from the table, fewer instructions than computing each digit. */
inline guint64
six_digits_word (guint32 value)
{
  const guint32 high = value / 1000, low = value - high * 1000;
  return kDigitTriples.word[high]
      | static_cast<guint64> (kDigitTriples.word[low]) << 24;
}

/* Stores the eight bytes of word at out, the lowest first. */
inline void
store_word (char *out, guint64 word)
{
  const guint64 bytes = GUINT64_TO_LE (word);
  memcpy (out, &bytes, 8);
}

/* A minus sign for a negative value (or zero), without a branch: the signs
 * of coordinates around the centre come in no order a branch predicts. */
inline char *
put_sign (char *out, double value)
{
  *out = '-';
  return out + std::signbit (value);
}

/* "%f" of an integer multiple of 2^-32 below 2^31 in magnitude, the form of
 * every scene coordinate, written from its count of 2^-32. Null when value
 * has another form. */
char *
write_fixed_exact (char *out, double value)
{
  const double scaled = value * 0x1p32;         /* exact: a power of two */
  if (!(scaled > -0x1p63 && scaled < 0x1p63))
    return nullptr;
  const gint64 units = static_cast<gint64> (scaled);
  if (static_cast<double> (units) != scaled)
    return nullptr;

  const guint64 magnitude = units < 0 ? 0 - static_cast<guint64> (units)
      : static_cast<guint64> (units);
  return write_fixed_units (out, magnitude, std::signbit (value), 32);
}

/* decimal_exponent's answer for a magnitude outside its range. */
constexpr int kOutsideRange = 99;

/* The power of ten p with 10^p <= magnitude < 10^(p+1) for a magnitude
 * from 10^-4 to 10^5 (exclusive), by halving the range; kOutsideRange for
 * any other (zero and not-a-number too), which only the two outermost
 * halvings test. */
inline int
decimal_exponent (double magnitude)
{
  if (magnitude < 1) {
    if (magnitude < 1e-2) {
      if (magnitude < 1e-3)
        return magnitude < 1e-4 ? kOutsideRange : -4;
      return -3;
    }
    return magnitude < 1e-1 ? -2 : -1;
  }
  if (magnitude < 1e2)
    return magnitude < 1e1 ? 0 : 1;
  if (magnitude < 1e3)
    return 2;
  if (magnitude < 1e4)
    return 3;
  return magnitude < 1e5 ? 4 : kOutsideRange;
}

/* "%g" of a value whose magnitude lies from 10^-4 to 10^5, the form of
 * positions and likelihoods: six significant digits in fixed notation
 * without trailing zeros. The value is scaled to six digits before the point
 * with one rounding; null when that leaves it too near a tie to round it
 * the way printf does, or when the value lies outside that range. */
char *
write_general_fixed (char *out, double value)
{
  const double magnitude = std::fabs (value);
  int exponent = decimal_exponent (magnitude);
  if (exponent == kOutsideRange) {
    /* Zeros here too, off the path of the usual numbers. */
    if (magnitude != 0)
      return nullptr;
    if (std::signbit (value))
      *out++ = '-';
    *out++ = '0';
    return out;
  }
  /* 10^(5 - exponent), each exact. */
  static const double kScales[] = {1e9, 1e8, 1e7, 1e6, 1e5, 1e4, 1e3, 1e2,
    1e1};

  /* kScales are exact, so scaled is within half a unit in its last place
   * (below 2^-33) of the exact product. */
  const double scaled = magnitude * kScales[exponent + 4];
  /* Rounded to the nearest in one conversion where the processor has one
   * (elsewhere by truncating half more; below 10^6 + 2 truncation is the
   * floor, without a call): a shorter chain of dependent steps than the
   * floor, the rest and a comparison. scaled is within 2^-33 of the exact
   * product, so the rounding is printf's unless scaled lies that near a
   * tie: those, and a little more around them, go the exact way. The rest,
   * scaled - digits, is exact, and its test also sends the exact way any
   * rounding that the process's rounding mode turned the other way. */
#ifdef __SSE2__
  guint32 digits = static_cast<guint32> (_mm_cvtsd_si32 (_mm_set_sd (scaled)));
#else
  guint32 digits = static_cast<guint32> (scaled + 0.5);
#endif
  if (std::fabs (scaled - digits) > 0.5 - 1e-6)
    return nullptr;
  /* Six digits, or 10^6 rounded up from below it: 10^5 a power higher. */
  if (G_UNLIKELY (digits - 100000 > 999999 - 100000)) {
    if (digits != 1000000)
      return nullptr;
    digits = 100000;
    exponent++;
  }

  /* The six digits as the bytes of one word, first digit lowest, built in
   * a register: bytes stored one by one and read back as a word would stall
   * the read. Each store below writes all eight bytes and the pointer moves
   * by what counts (out has room for kMaxNumberLength). */
  const guint64 text = six_digits_word (digits);
  /* The digits up to the last that is not 0; the first never is. */
  const guint64 nonzero = text ^ 0x303030303030u;
  const int significant = (63 - __builtin_clzll (nonzero)) / 8 + 1;

  out = put_sign (out, value);
  if (exponent >= 0) {
    /* Digits before the point, then the point and the rest if any. */
    const int before = exponent + 1;
    store_word (out, text);
    if (significant <= before)
      return out + before;
    out[before] = '.';
    store_word (out + before + 1, text >> (8 * before));
    return out + significant + 1;
  }
  /* "0.", the zeros after the point (at most three), then the digits. */
  const int zeros = -exponent - 1;
  memcpy (out, "0.000000", 8);
  store_word (out + 2 + zeros, text);
  return out + 2 + zeros + significant;
}

}  // namespace

char *
write (char *out, Fixed number)
{
  if (char *end = write_fixed_exact (out, number.value))
    return end;
  return std::to_chars (out, out + kMaxNumberLength, number.value,
      std::chars_format::fixed, 6).ptr;
}

char *
write (char *out, General number)
{
  if (char *end = write_general_fixed (out, number.value))
    return end;
  return std::to_chars (out, out + kMaxNumberLength, number.value,
      std::chars_format::general, 6).ptr;
}

char *
write (char *out, int value)
{
  return std::to_chars (out, out + kMaxNumberLength, value).ptr;
}

char *
write (char *out, long long value)
{
  return std::to_chars (out, out + kMaxNumberLength, value).ptr;
}

namespace {

/* Straight into the room the GString has left when it holds any number. */
template <typename Number>
void
append_number (GString * out, Number number)
{
  if (G_LIKELY (out->allocated_len - out->len > kMaxNumberLength)) {
    out->len = write (out->str + out->len, number) - out->str;
    out->str[out->len] = '\0';
    return;
  }
  char text[kMaxNumberLength];
  append (out, text, write (text, number) - text);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";     /* U+FFFD */

/* What replaces the character at p, or null to keep it; *length receives the
 * number of bytes replaced. p points into a NUL-terminated string. */
const char *
escape_for (const unsigned char *p, size_t * length)
{
  *length = 1;
  switch (*p) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    case 0xEF:
      /* U+FFFE and U+FFFF are EF BF BE and EF BF BF; the && stops at the NUL. */
      if (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
        *length = 3;
        return kReplacement;
      }
      return nullptr;
    default:
      return *p < 0x20 ? kReplacement : nullptr;
  }
}

/* The bytes escape_for may replace, and the NUL that ends the text: all
 * others are copied in runs, found a table look-up per byte. */
struct EscapeCandidates {
  bool byte[256];
  constexpr EscapeCandidates () : byte ()
  {
    for (int c = 0; c < 0x20; c++)
      byte[c] = true;
    for (unsigned char c : "&<>\"'\xEF")
      byte[c] = true;
  }
};
inline constexpr EscapeCandidates kEscapeCandidates;

}  // namespace

void
append (GString * out, int value)
{
  append_number (out, value);
}

void
append (GString * out, long long value)
{
  append_number (out, value);
}

void
append (GString * out, Fixed number)
{
  append_number (out, number);
}

void
append (GString * out, General number)
{
  append_number (out, number);
}

void
append (GString * out, Escaped text)
{
  auto p = reinterpret_cast<const unsigned char *>(text.text);
  auto run = p;
  for (;;) {
    while (!kEscapeCandidates.byte[*p])
      ++p;
    if (*p == '\0')
      break;
    size_t length;
    const char *replacement = escape_for (p, &length);
    if (!replacement) {
      ++p;
      continue;
    }
    append (out, reinterpret_cast<const char *>(run), p - run);
    append (out, replacement);
    p += length;
    run = p;
  }
  append (out, reinterpret_cast<const char *>(run), p - run);
}

}  // namespace xmltext
