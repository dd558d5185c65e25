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
 * around it allowed; a malformed or non-finite value gives nothing. */
inline std::optional<double>
number (std::string_view text)
{
  text = trimmed (text);
  if (!text.empty () && text.front () == '+')
    text.remove_prefix (1);
  double result = 0;
  auto [end, status] = std::from_chars (text.data (), text.data () +
      text.size (), result);
  if (status != std::errc () || end != text.data () + text.size () ||
      !std::isfinite (result))
    return std::nullopt;
  return result;
}

}  // namespace xmlread

#endif /* __XMLREAD_H__ */
