#include "common/xmltext.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace xmltext {

namespace {

/* "%f" of an integer multiple of 2^-32 below 2^31 in magnitude, the form of
 * every scene coordinate (a 16-bit value times a power of two), their sums
 * and halves: value times 10^6 rounded half to even, then the digits. Null
 * when value has another form. */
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
  guint64 whole = magnitude >> 32;
  /* Below 2^32 times 10^6: fits 64 bits. */
  const guint64 micro = (magnitude & 0xffffffffu) * 1000000u;
  guint64 fraction = micro >> 32;
  const guint64 rest = micro & 0xffffffffu;
  if (rest > 0x80000000u || (rest == 0x80000000u && (fraction & 1)))
    fraction++;
  if (fraction == 1000000u) {
    whole++;
    fraction = 0;
  }

  if (std::signbit (value))
    *out++ = '-';
  out = std::to_chars (out, out + 20, whole).ptr;
  *out++ = '.';
  for (int i = 6; i-- > 0;) {
    out[i] = static_cast<char> ('0' + fraction % 10);
    fraction /= 10;
  }
  return out + 6;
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
  if (magnitude == 0) {
    if (std::signbit (value))
      *out++ = '-';
    *out++ = '0';
    return out;
  }
  if (!(magnitude >= 1e-4 && magnitude < 1e5))
    return nullptr;
  static const double kPowers[] = {1e-4, 1e-3, 1e-2, 1e-1, 1, 1e1, 1e2, 1e3,
    1e4};
  static const double kScales[] = {1e9, 1e8, 1e7, 1e6, 1e5, 1e4, 1e3, 1e2,
    1e1};
  int index = 8;
  while (magnitude < kPowers[index])
    index--;
  int exponent = index - 4;

  /* kScales are exact, so scaled is within half a unit in its last place
   * (below 2^-33) of the exact product. */
  const double scaled = magnitude * kScales[index];
  const double whole = std::floor (scaled);
  const double rest = scaled - whole;           /* exact */
  if (std::fabs (rest - 0.5) < 1e-6)
    return nullptr;
  guint64 digits = static_cast<guint64> (whole) + (rest > 0.5);
  if (digits == 1000000) {
    digits = 100000;
    exponent++;
  }
  if (digits < 100000 || digits > 999999)
    return nullptr;

  char text[6];
  for (int i = 6; i-- > 0;) {
    text[i] = static_cast<char> ('0' + digits % 10);
    digits /= 10;
  }
  int significant = 6;
  while (text[significant - 1] == '0')
    significant--;

  if (std::signbit (value))
    *out++ = '-';
  if (exponent >= 0) {
    for (int i = 0; i <= exponent; i++)
      *out++ = text[i];
    if (significant > exponent + 1) {
      *out++ = '.';
      for (int i = exponent + 1; i < significant; i++)
        *out++ = text[i];
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; i--)
      *out++ = '0';
    for (int i = 0; i < significant; i++)
      *out++ = text[i];
  }
  return out;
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

template <typename Number>
void
append_number (GString * out, Number number)
{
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
  while (*p) {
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
