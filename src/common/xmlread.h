/* Small helpers for reading a document with libxml2: owners that free its
 * document, parser context and strings, and views of its text. */
#ifndef __XMLREAD_H__
#define __XMLREAD_H__

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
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

}  // namespace xmlread

#endif /* __XMLREAD_H__ */
