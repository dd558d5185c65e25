/* Small helpers for reading a document with libxml2: owners that free its
 * document, parser context and strings, and views of its text. */
#ifndef __XMLREAD_H__
#define __XMLREAD_H__

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

namespace xmlread {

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

/* A string of libxml2's as a view; none gives an empty view. */
inline std::string_view
view (const xmlChar * text)
{
  return text ? std::string_view (reinterpret_cast<const char *> (text)) :
      std::string_view ();
}

/* XML's white space. */
inline bool
is_space (char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* The text without the white space around it. */
inline std::string_view
trimmed (std::string_view text)
{
  while (!text.empty () && is_space (text.front ()))
    text.remove_prefix (1);
  while (!text.empty () && is_space (text.back ()))
    text.remove_suffix (1);
  return text;
}

/* An xs:float or xs:double, read whatever the process locale, white space
 * around it allowed; a malformed or non-finite value gives nothing. The
 * common form, a decimal of up to 15 significant digits and 22 places, is
 * read at once, exactly: its digits and the power of ten are exact doubles,
 * so one division rounds it correctly. */
inline std::optional<double>
number (std::string_view text)
{
  const char *p = text.data (), *const end = p + text.size ();
  const bool negative = p < end && *p == '-';
  p += p < end && (*p == '-' || *p == '+');
  unsigned long long digits = 0;
  int significant = 0, places = 0;
  bool any = false, point = false;
  for (; p < end; p++) {
    if (*p >= '0' && *p <= '9') {
      digits = digits * 10 + static_cast<unsigned> (*p - '0');
      significant += significant > 0 || *p != '0';
      places += point;
      any = true;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (p == end && any && significant <= 15 && places <= 22) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6,
      1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18,
      1e19, 1e20, 1e21, 1e22};
    const double value = static_cast<double> (digits) / kPowers[places];
    return negative ? -value : value;
  }

  text = trimmed (text);
  if (!text.empty () && text.front () == '+')
    text.remove_prefix (1);
  double result = 0;
  auto [stop, status] = std::from_chars (text.data (), text.data () +
      text.size (), result);
  if (status != std::errc () || stop != text.data () + text.size () ||
      !std::isfinite (result))
    return std::nullopt;
  return result;
}

}  // namespace xmlread

#endif /* __XMLREAD_H__ */
