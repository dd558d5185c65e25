#include "stream/rootcheck.h"

#include <cstring>
#include <string_view>

namespace {

/* The answer so far: kMore when the bytes end before it is known. */
enum class Scan { kNo, kYes, kMore };

bool
is_space (guint8 c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Bytes that may begin an XML name. Every byte of a multi-byte character
 * counts as a name byte: the root check needs the name's extent, not the
 * validity of each of its characters. */
bool
is_name_start (guint8 c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
      || c == ':' || c >= 0x80;
}

bool
is_name_char (guint8 c)
{
  return is_name_start (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool
equal_ignoring_case (std::string_view a, std::string_view b)
{
  if (a.size () != b.size ())
    return false;
  for (gsize i = 0; i < a.size (); i++)
    if (g_ascii_tolower (a[i]) != g_ascii_tolower (b[i]))
      return false;
  return true;
}

class Scanner {
public:
  Scanner (const guint8 * data, gsize size)
  :  text_ (reinterpret_cast<const char *> (data), size)
  {
  }

  gsize position () const
  {
    return pos_;
  }

  bool at_end () const
  {
    return pos_ == text_.size ();
  }

  guint8 peek () const
  {
    return static_cast<guint8> (text_[pos_]);
  }

  /* Whether text comes next, without stepping over it. */
  Scan looking_at (std::string_view text) const
  {
    std::string_view rest = text_.substr (pos_, text.size ());
    if (text.compare (0, rest.size (), rest) != 0)
      return Scan::kNo;
    return rest.size () < text.size ()? Scan::kMore : Scan::kYes;
  }

  /* Steps over text when it comes next. */
  Scan skip (std::string_view text)
  {
    Scan found = looking_at (text);
    if (found == Scan::kYes)
      pos_ += text.size ();
    return found;
  }

  /* Steps over white space; true when there was some. */
  bool skip_white_space ()
  {
    gsize start = pos_;
    while (!at_end () && is_space (peek ()))
      pos_++;
    return pos_ > start;
  }

  /* Steps past the next occurrence of text. */
  Scan skip_past (std::string_view text)
  {
    gsize found = text_.find (text, pos_);
    if (found == std::string_view::npos)
      return Scan::kMore;
    pos_ = found + text.size ();
    return Scan::kYes;
  }

  /* Reads a name. kMore when the bytes end inside it: a longer name may
   * follow. */
  Scan name (std::string_view * name)
  {
    if (at_end ())
      return Scan::kMore;
    if (!is_name_start (peek ()))
      return Scan::kNo;
    gsize start = pos_;
    while (!at_end () && is_name_char (peek ()))
      pos_++;
    if (at_end ())
      return Scan::kMore;
    *name = text_.substr (start, pos_ - start);
    return Scan::kYes;
  }

  /* White space, '=' and white space. */
  Scan equals ()
  {
    skip_white_space ();
    Scan found = skip ("=");
    skip_white_space ();
    return found;
  }

  /* A quoted value, without its quotes; it holds no '<' and no quote of its
   * own kind. */
  Scan quoted (std::string_view * value)
  {
    if (at_end ())
      return Scan::kMore;
    char quote = static_cast<char> (peek ());
    if (quote != '"' && quote != '\'')
      return Scan::kNo;
    gsize end = text_.find (quote, pos_ + 1);
    if (end == std::string_view::npos)
      return text_.find ('<', pos_ + 1) == std::string_view::npos ?
          Scan::kMore : Scan::kNo;
    *value = text_.substr (pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return value->find ('<') == std::string_view::npos ? Scan::kYes :
        Scan::kNo;
  }

private:
  std::string_view text_;
  gsize pos_ = 0;
};

#define RETURN_UNLESS_YES(scan) \
  do { \
    Scan result_ = (scan); \
    if (result_ != Scan::kYes) \
      return result_; \
  } while (0)

/* A pseudo-attribute of the XML declaration: white space, its name, '=' and
 * its quoted value. When another name comes, present is false and the
 * scanner stays where it was. */
Scan
declaration_field (Scanner & scanner, std::string_view field, bool *present,
    std::string_view * value)
{
  *present = false;
  Scanner saved = scanner;
  if (!scanner.skip_white_space ()) {
    if (scanner.at_end ())
      return Scan::kMore;
    scanner = saved;
    return Scan::kYes;
  }
  Scan found = scanner.skip (field);
  if (found == Scan::kMore)
    return found;
  if (found == Scan::kNo) {
    scanner = saved;
    return Scan::kYes;
  }
  *present = true;
  RETURN_UNLESS_YES (scanner.equals ());
  return scanner.quoted (value);
}

bool
is_version (std::string_view value)
{
  if (value.size () < 3 || value.compare (0, 2, "1.") != 0)
    return false;
  for (char c : value.substr (2))
    if (!g_ascii_isdigit (c))
      return false;
  return true;
}

bool
is_encoding_name (std::string_view value)
{
  if (value.empty () || !g_ascii_isalpha (value[0]))
    return false;
  for (char c : value)
    if (!g_ascii_isalnum (c) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

/* The XML declaration after its "<?xml": version, then an optional encoding
 * and standalone, then "?>". */
Scan
declaration (Scanner & scanner, gboolean * declares_utf8)
{
  std::string_view value;
  bool present;
  RETURN_UNLESS_YES (declaration_field (scanner, "version", &present, &value));
  if (!present || !is_version (value))
    return Scan::kNo;
  RETURN_UNLESS_YES (declaration_field (scanner, "encoding", &present,
          &value));
  if (present) {
    if (!is_encoding_name (value))
      return Scan::kNo;
    *declares_utf8 = equal_ignoring_case (value, "UTF-8");
  }
  RETURN_UNLESS_YES (declaration_field (scanner, "standalone", &present,
          &value));
  if (present && value != "yes" && value != "no")
    return Scan::kNo;
  scanner.skip_white_space ();
  return scanner.skip ("?>");
}

/* An optional byte-order mark and XML declaration. */
Scan
prolog_start (Scanner & scanner, gboolean * declares_utf8)
{
  *declares_utf8 = TRUE;
  if (scanner.skip ("\xEF\xBB\xBF") == Scan::kMore)
    return Scan::kMore;
  /* "<?xml" and white space, or a processing instruction whose target
   * merely begins with xml. */
  Scan found = scanner.looking_at ("<?xml");
  if (found != Scan::kYes)
    return found == Scan::kMore ? Scan::kMore : Scan::kYes;
  Scanner after = scanner;
  after.skip ("<?xml");
  if (after.at_end ())
    return Scan::kMore;
  if (!is_space (after.peek ()))
    return Scan::kYes;
  scanner = after;
  return declaration (scanner, declares_utf8);
}

/* A comment after its "<!--": no "--" inside, and "-->" at its end. */
Scan
comment (Scanner & scanner)
{
  RETURN_UNLESS_YES (scanner.skip_past ("--"));
  return scanner.skip (">");
}

/* A processing instruction after its "<?": a target other than xml, then
 * "?>" or white space and anything up to "?>". */
Scan
processing_instruction (Scanner & scanner)
{
  std::string_view target;
  RETURN_UNLESS_YES (scanner.name (&target));
  if (equal_ignoring_case (target, "xml"))
    return Scan::kNo;
  Scan end = scanner.skip ("?>");
  if (end != Scan::kNo)
    return end;
  if (!scanner.skip_white_space ())
    return scanner.at_end ()? Scan::kMore : Scan::kNo;
  return scanner.skip_past ("?>");
}

/* White space, comments and processing instructions up to the root. */
Scan
miscellany (Scanner & scanner)
{
  for (;;) {
    scanner.skip_white_space ();
    Scan found = scanner.skip ("<!--");
    if (found == Scan::kYes) {
      RETURN_UNLESS_YES (comment (scanner));
      continue;
    }
    if (found == Scan::kMore)
      return found;
    found = scanner.looking_at ("<?");
    if (found == Scan::kMore)
      return found;
    if (found == Scan::kNo)
      return scanner.at_end ()? Scan::kMore : Scan::kYes;
    scanner.skip ("<?");
    RETURN_UNLESS_YES (processing_instruction (scanner));
  }
}

/* The character of the reference at the start of text ("&...;"), with its
 * length; 0 for a malformed reference or one to an entity that no document
 * without a DTD declares. A character beyond ASCII reads as 0xFF, which no
 * ASCII text holds: only comparisons with ASCII names matter here. */
char
reference_character (std::string_view text, gsize * length)
{
  static const struct {
    std::string_view name;
    char character;
  } kPredefined[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
  };
  gsize end = text.find (';');
  if (end == std::string_view::npos)
    return 0;
  *length = end + 1;
  std::string_view reference = text.substr (1, end - 1);
  if (reference.size () > 1 && reference[0] == '#') {
    bool hex = reference[1] == 'x';
    std::string_view digits = reference.substr (hex ? 2 : 1);
    if (digits.empty () || digits.size () > 8)
      return 0;
    guint32 code = 0;
    for (char c : digits) {
      if (hex ? !g_ascii_isxdigit (c) : !g_ascii_isdigit (c))
        return 0;
      code = code * (hex ? 16 : 10) + (hex ? g_ascii_xdigit_value (c) :
          g_ascii_digit_value (c));
    }
    if (code == 0 || code > 0x10FFFF)
      return 0;
    return code < 0x80 ? static_cast<char> (code) : '\xFF';
  }
  for (const auto & entity : kPredefined)
    if (reference == entity.name)
      return entity.character;
  return 0;
}

enum class Value { kMalformed, kEqual, kDifferent };

/* An attribute value, its references resolved, against expected. */
Value
compare_value (std::string_view raw, std::string_view expected)
{
  bool equal = true;
  gsize matched = 0;
  for (gsize i = 0; i < raw.size ();) {
    gsize amp = raw.find ('&', i);
    gsize plain = (amp == std::string_view::npos ? raw.size () : amp) - i;
    if (equal)
      equal = expected.substr (matched, plain) == raw.substr (i, plain);
    matched += plain;
    i += plain;
    if (i == raw.size ())
      break;
    gsize length = 0;
    char character = reference_character (raw.substr (i), &length);
    if (character == 0)
      return Value::kMalformed;
    equal = equal && matched < expected.size ()
        && expected[matched] == character;
    matched++;
    i += length;
  }
  return equal && matched == expected.size ()? Value::kEqual :
      Value::kDifferent;
}

/* The root's start tag after its '<': whether its name is MetadataStream in
 * the ONVIF namespace, from the declaration of its prefix (or the default
 * namespace) among its attributes. */
Scan
root_start_tag (Scanner & scanner)
{
  std::string_view qname;
  RETURN_UNLESS_YES (scanner.name (&qname));
  gsize colon = qname.find (':');
  std::string_view prefix, local = qname;
  if (colon != std::string_view::npos) {
    prefix = qname.substr (0, colon);
    local = qname.substr (colon + 1);
    if (prefix.empty () || local.empty ()
        || local.find (':') != std::string_view::npos || prefix == "xmlns")
      return Scan::kNo;
  }
  /* The attribute that binds the root's prefix, or the default namespace. */
  auto is_binding = [prefix](std::string_view attribute) {
    if (prefix.empty ())
      return attribute == "xmlns";
    return attribute.size () == 6 + prefix.size ()
        && attribute.compare (0, 6, "xmlns:") == 0
        && attribute.substr (6) == prefix;
  };

  bool declared = false, onvif = false;
  for (;;) {
    bool spaced = scanner.skip_white_space ();
    Scan end = scanner.skip (">");
    if (end == Scan::kNo)
      end = scanner.skip ("/>");
    if (end == Scan::kMore)
      return end;
    if (end == Scan::kYes)
      break;
    if (!spaced)
      return Scan::kNo;
    std::string_view attribute, raw;
    RETURN_UNLESS_YES (scanner.name (&attribute));
    RETURN_UNLESS_YES (scanner.equals ());
    RETURN_UNLESS_YES (scanner.quoted (&raw));
    Value value = compare_value (raw, METADATA_STREAM_NAMESPACE);
    if (value == Value::kMalformed)
      return Scan::kNo;
    if (is_binding (attribute)) {
      if (declared)
        return Scan::kNo;
      declared = true;
      onvif = value == Value::kEqual;
    }
  }
  return declared && onvif && local == "MetadataStream" ? Scan::kYes :
      Scan::kNo;
}

MetadataStreamStart
decided (Scan scan, gboolean more_may_follow)
{
  switch (scan) {
    case Scan::kYes:
      return METADATA_STREAM_START_YES;
    case Scan::kMore:
      if (more_may_follow)
        return METADATA_STREAM_START_UNDECIDED;
      break;
    case Scan::kNo:
      break;
  }
  return METADATA_STREAM_START_NO;
}

Scan
document_start (Scanner & scanner)
{
  gboolean declares_utf8;
  RETURN_UNLESS_YES (prolog_start (scanner, &declares_utf8));
  RETURN_UNLESS_YES (miscellany (scanner));
  RETURN_UNLESS_YES (scanner.skip ("<"));
  return root_start_tag (scanner);
}

}  // namespace

MetadataStreamStart
metadata_stream_check_start (const guint8 * data, gsize size,
    gboolean more_may_follow)
{
  /* The start tag that this system's own elements write, whole: nothing
   * after it can change the answer. */
  static constexpr char kUsualStart[] = "<tt:MetadataStream xmlns:tt=\""
      METADATA_STREAM_NAMESPACE "\">";
  if (size >= sizeof kUsualStart - 1
      && memcmp (data, kUsualStart, sizeof kUsualStart - 1) == 0)
    return METADATA_STREAM_START_YES;
  Scanner scanner (data, size);
  return decided (document_start (scanner), more_may_follow);
}

MetadataStreamStart
metadata_stream_read_prolog (const guint8 * data, gsize size,
    gboolean more_may_follow, MetadataStreamProlog * prolog)
{
  Scanner scanner (data, size);
  Scan found = prolog_start (scanner, &prolog->declares_utf8);
  if (found == Scan::kYes) {
    scanner.skip_white_space ();
    prolog->length = scanner.position ();
    /* White space up to the end may continue in bytes still to come. */
    if (scanner.at_end () && more_may_follow)
      found = Scan::kMore;
  }
  return decided (found, more_may_follow);
}
