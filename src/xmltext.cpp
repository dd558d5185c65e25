#include "xmltext.h"

#include <charconv>
#include <cstring>

namespace xmltext {

namespace {

template <typename... Format>
void
append_chars (GString * out, Format... format)
{
  /* Wide enough for "%f" of the largest double: 309 digits, sign, point, 6. */
  char buffer[400];
  auto result = std::to_chars (buffer, buffer + sizeof buffer, format...);
  g_string_append_len (out, buffer, result.ptr - buffer);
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
append (GString * out, const char *literal)
{
  g_string_append (out, literal);
}

void
append (GString * out, int value)
{
  append_chars (out, value);
}

void
append (GString * out, long long value)
{
  append_chars (out, value);
}

void
append (GString * out, Fixed number)
{
  append_chars (out, number.value, std::chars_format::fixed, 6);
}

void
append (GString * out, General number)
{
  append_chars (out, number.value, std::chars_format::general, 6);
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
    g_string_append_len (out, reinterpret_cast<const char *>(run), p - run);
    g_string_append (out, replacement);
    p += length;
    run = p;
  }
  g_string_append_len (out, reinterpret_cast<const char *>(run), p - run);
}

}  // namespace xmltext
