/* The metadata stream root check against libxml2: wherever libxml2 reads
 * the prolog and the root's start tag without an error, the check names the
 * same root; and an answer given before the end holds once the rest comes. */
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstdint>
#include <cstring>

#include "documentcheck.h"
#include "stream/rootcheck.h"

namespace {

/* What libxml2 reports first: an error, a DOCTYPE, or the root; and the
 * first error after the root, since libxml2 reports a start tag cut short
 * by a character no XML holds as a root first and as unfinished after. */
struct FirstEvent {
  bool error = false;
  bool doctype = false;
  bool root = false;
  bool metadata_stream = false;
  int error_after_root = 0;
};

FirstEvent &
event_of (void *context)
{
  return *static_cast<FirstEvent *>
      (static_cast<xmlParserCtxtPtr> (context)->_private);
}

void
on_start (void *context, const xmlChar * local_name, const xmlChar *,
    const xmlChar * uri, int, const xmlChar **, int, int, const xmlChar **)
{
  FirstEvent & event = event_of (context);
  if (!event.error && !event.root) {
    event.root = true;
    event.metadata_stream = uri
        && strcmp (reinterpret_cast<const char *> (uri),
        METADATA_STREAM_NAMESPACE) == 0
        && strcmp (reinterpret_cast<const char *> (local_name),
        "MetadataStream") == 0;
  }
}

void
on_doctype (void *context, const xmlChar *, const xmlChar *, const xmlChar *)
{
  event_of (context).doctype = true;
}

void
on_error (void *context, const xmlError * error)
{
  FirstEvent & event = event_of (context);
  if (error->level < XML_ERR_ERROR)
    return;
  if (!event.root)
    event.error = true;
  else if (event.error_after_root == 0)
    event.error_after_root = error->code;
  xmlStopParser (static_cast<xmlParserCtxtPtr> (context));
}

FirstEvent
read_with_libxml2 (const uint8_t * data, size_t size)
{
  xmlSAXHandler sax;
  memset (&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.internalSubset = on_doctype;
  sax.serror = reinterpret_cast<xmlStructuredErrorFunc> (on_error);
  FirstEvent event;
  xmlParserCtxtPtr parser = xmlCreatePushParserCtxt (&sax, nullptr, nullptr,
      0, nullptr);
  parser->_private = &event;
  xmlCtxtUseOptions (parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
  xmlSwitchEncoding (parser, XML_CHAR_ENCODING_UTF8);
  xmlParseChunk (parser, reinterpret_cast<const char *> (data),
      static_cast<int> (size), 1);
  xmlFreeParserCtxt (parser);
  return event;
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  MetadataStreamStart whole = metadata_stream_check_start (data, size, FALSE);
  if (whole == METADATA_STREAM_START_UNDECIDED)
    documentcheck::fail ("undecided at the end of a document");

  /* Cuts at a few places: decided early means decided for good. */
  for (size_t step = 1; step <= 8; step++) {
    size_t cut = size * step / 9;
    MetadataStreamStart early = metadata_stream_check_start (data, cut, TRUE);
    if (early != METADATA_STREAM_START_UNDECIDED && early != whole)
      documentcheck::fail ("an answer changed with the bytes that followed");
  }

  /* The prolog reader agrees: it never ends beyond the bytes. */
  MetadataStreamProlog prolog;
  if (metadata_stream_read_prolog (data, size, FALSE, &prolog) ==
      METADATA_STREAM_START_YES && prolog.length > size)
    documentcheck::fail ("a prolog longer than its bytes");

  FirstEvent event = read_with_libxml2 (data, size);
  if (event.root && !event.doctype
      && event.error_after_root != XML_ERR_GT_REQUIRED
      && (whole == METADATA_STREAM_START_YES) != event.metadata_stream)
    documentcheck::fail (event.metadata_stream ?
        "libxml2 reads a metadata stream root that the check refuses" :
        "the check takes a root that libxml2 reads as another element");
  return 0;
}
