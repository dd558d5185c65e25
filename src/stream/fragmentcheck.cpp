/* The fragment check: a namespace-aware SAX parse of the document the
 * fragment goes into, counting what stands directly inside its root. */

#include "stream/fragmentcheck.h"

#include <libxml/parser.h>
#include <libxml/dict.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <cstring>

namespace {

bool
is_space (guint8 c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr char kFragmentHead[] =
    "<tt:MetadataStream xmlns:tt=\"" METADATA_STREAM_NAMESPACE "\">";
constexpr char kFragmentTail[] = "</tt:MetadataStream>";
constexpr int kMostNamesKept = 4096;
/* A parser that read a fragment larger than this lets its memory go at once
 * rather than keeping it for the next fragment: a few MiB for a 2 MiB one. */
constexpr gsize kLargestFragmentKept = 64 * 1024;

bool
all_white_space (const xmlChar * text, int length)
{
  for (int i = 0; i < length; i++)
    if (!is_space (text[i]))
      return false;
  return true;
}

}  // namespace

#if LIBXML_VERSION >= 21200
#define METADATA_STREAM_XML_ERROR const xmlError
#else
#define METADATA_STREAM_XML_ERROR xmlError
#endif

struct FragmentCallbacks {
  static MetadataStreamFragmentCheck & check (void *context)
  {
    return *static_cast<MetadataStreamFragmentCheck *>
        (static_cast<xmlParserCtxtPtr> (context)->_private);
  }

  static void start_element (void *context, const xmlChar * local_name,
      const xmlChar *, const xmlChar * uri, int, const xmlChar **, int, int,
      const xmlChar **)
  {
    MetadataStreamFragmentCheck & self = check (context);
    if (self.depth_++ != 1)
      return;
    auto name = reinterpret_cast<const char *> (local_name);
    bool onvif = uri && strcmp (reinterpret_cast<const char *> (uri),
        METADATA_STREAM_NAMESPACE) == 0;
    if (onvif && strcmp (name, "VideoAnalytics") == 0)
      self.analytics_++;
    else if (onvif && strcmp (name, "Frame") == 0)
      self.frames_++;
    else
      self.refuse (std::string ("an element ") + name + " outside the "
          "ONVIF namespace's VideoAnalytics and Frame");
  }

  static void end_element (void *context, const xmlChar *, const xmlChar *,
      const xmlChar *)
  {
    check (context).depth_--;
  }

  static void characters (void *context, const xmlChar * text, int length)
  {
    MetadataStreamFragmentCheck & self = check (context);
    if (self.depth_ == 1 && !all_white_space (text, length))
      self.refuse ("text outside the fragment's elements");
  }

  static void comment (void *context, const xmlChar *)
  {
    MetadataStreamFragmentCheck & self = check (context);
    if (self.depth_ == 1)
      self.refuse ("a comment outside the fragment's elements");
  }

  static void instruction (void *context, const xmlChar *, const xmlChar *)
  {
    MetadataStreamFragmentCheck & self = check (context);
    if (self.depth_ == 1)
      self.refuse ("a processing instruction outside the fragment's "
          "elements");
  }

  static void cdata (void *context, const xmlChar *, int)
  {
    MetadataStreamFragmentCheck & self = check (context);
    if (self.depth_ == 1)
      self.refuse ("a CDATA section outside the fragment's elements");
  }

  static void error (void *context, METADATA_STREAM_XML_ERROR * error)
  {
    if (error->level < XML_ERR_ERROR)
      return;
    std::string message = error->message ? error->message : "malformed";
    while (!message.empty () && g_ascii_isspace (message.back ()))
      message.pop_back ();
    check (context).refuse ("line " + std::to_string (error->line) + ": " +
        message);
  }

  static xmlSAXHandler handler ()
  {
    xmlSAXHandler sax;
    memset (&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = start_element;
    sax.endElementNs = end_element;
    sax.characters = characters;
    sax.ignorableWhitespace = characters;
    sax.comment = comment;
    sax.processingInstruction = instruction;
    sax.cdataBlock = cdata;
    sax.serror = error;
    return sax;
  }
};

MetadataStreamFragmentCheck::MetadataStreamFragmentCheck ()
{
  /* libxml2's own set-up is not safe to run from two threads at once. */
  static gsize initialised = 0;
  if (g_once_init_enter (&initialised)) {
    xmlInitParser ();
    g_once_init_leave (&initialised, 1);
  }
}

MetadataStreamFragmentCheck::~MetadataStreamFragmentCheck ()
{
  if (parser_)
    xmlFreeParserCtxt (parser_);
}

void
MetadataStreamFragmentCheck::refuse (const std::string & why)
{
  if (reason_.empty ())
    reason_ = why;
  xmlStopParser (parser_);
}

void
MetadataStreamFragmentCheck::feed (const guint8 * data, gsize size)
{
  if (!started_) {
    /* One parser for every fragment: a reset keeps its buffers and the
     * names it has read. Fragments of ever new names would grow those
     * without bound, so a parser that holds many starts afresh. */
    if (parser_ && xmlDictSize (parser_->dict) > kMostNamesKept) {
      xmlFreeParserCtxt (parser_);
      parser_ = nullptr;
    }
    if (!parser_) {
      static xmlSAXHandler sax = FragmentCallbacks::handler ();
      /* No user data: the callbacks get the parser, which points here. */
      parser_ = xmlCreatePushParserCtxt (&sax, nullptr, nullptr, 0, nullptr);
      if (!parser_)
        return;
      parser_->_private = this;
    }
    started_ = true;
    depth_ = analytics_ = frames_ = 0;
    fed_ = 0;
    reason_.clear ();
    xmlCtxtResetPush (parser_, nullptr, 0, nullptr, "UTF-8");
    xmlCtxtUseOptions (parser_, XML_PARSE_NONET);
    xmlParseChunk (parser_, kFragmentHead, sizeof kFragmentHead - 1, 0);
  }
  /* Pieces of at most INT_MAX bytes, as the parser takes them. */
  while (size > 0 && reason_.empty ()) {
    int piece = static_cast<int> (MIN (size, static_cast<gsize> (G_MAXINT)));
    xmlParseChunk (parser_, reinterpret_cast<const char *> (data), piece, 0);
    fed_ += piece;
    data += piece;
    size -= piece;
  }
}

MetadataStreamFragment
MetadataStreamFragmentCheck::finish ()
{
  feed (nullptr, 0);
  if (!parser_)
    reason_ = "no XML parser";
  else if (reason_.empty ())
    xmlParseChunk (parser_, kFragmentTail, sizeof kFragmentTail - 1, 1);
  if (parser_ && reason_.empty () && !parser_->wellFormed)
    reason_ = "malformed";
  if (reason_.empty () && analytics_ + frames_ == 0)
    reason_ = "no element";
  if (reason_.empty () && analytics_ > 0 && (analytics_ > 1 || frames_ > 0))
    reason_ = "more than one element beside a VideoAnalytics";
  started_ = false;
  if (parser_ && fed_ > kLargestFragmentKept) {
    xmlFreeParserCtxt (parser_);
    parser_ = nullptr;
  }
  if (!reason_.empty ())
    return MetadataStreamFragment::kRefused;
  return analytics_ ? MetadataStreamFragment::kAnalytics :
      MetadataStreamFragment::kFrames;
}
