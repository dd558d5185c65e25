/* onvifstreamwrap on any bytes, in one to three memories: every document it
 * gives is one namespace-well-formed MetadataStream of the ONVIF namespace,
 * and anything else is refused without a crash or a leak. */
#include <libxml/parser.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "documentcheck.h"
#include "fuzzharness.h"
#include "stream/gstonvifstreamwrap.h"
#include "stream/rootcheck.h"

namespace {

// One element serves all the inputs of a process, so any state it keeps passes from one input to
// the next.
GstHarness *harness;

void
count_error (void *errors, const xmlError * error)
{
  // Warnings rank below XML_ERR_ERROR, so they leave the count at 0 and the document acceptable.
  if (error->level >= XML_ERR_ERROR)
    ++*static_cast<int *> (errors);
}

/* One document, every prefix declared, nothing after its root: what
 * xmllint --noout accepts. */
void
check_document (const std::string & text)
{
  int errors = 0;
  xmlParserCtxtPtr parser = xmlNewParserCtxt ();
  // The cast lets the handler fit libxml2 headers that declare the error argument with or without
  // const.
  xmlSetStructuredErrorFunc (&errors,
      reinterpret_cast<xmlStructuredErrorFunc> (count_error));
  xmlDocPtr doc = xmlCtxtReadMemory (parser, text.data (),
      static_cast<int> (text.size ()), "document", "UTF-8",
      XML_PARSE_NONET | XML_PARSE_HUGE);
  // An undeclared prefix can still leave a document tree, so doc alone proves too little:
  // nsWellFormed covers the namespaces.
  bool good = doc && errors == 0 && parser->nsWellFormed;
  xmlNodePtr root = doc ? xmlDocGetRootElement (doc) : nullptr;
  good = good && root && root->ns
      && strcmp (reinterpret_cast<const char *> (root->ns->href),
      METADATA_STREAM_NAMESPACE) == 0
      && strcmp (reinterpret_cast<const char *> (root->name),
      "MetadataStream") == 0;
  // The root and its strings belong to doc, so they are compared before this. A NULL doc is
  // accepted here.
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (parser);
  // The handler outlives the parser, and errors is a local of this call: its address must not stay
  // registered.
  xmlSetStructuredErrorFunc (nullptr, nullptr);
  if (!good) {
    fprintf (stderr, "%.*s\n", static_cast<int> (MIN (text.size (), 4096u)),
        text.c_str ());
    documentcheck::fail ("the wrapper gave a malformed document");
  }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  documentcheck::init ();
  harness = fuzzharness::open ("onvifstreamwrap", GST_TYPE_ONVIF_STREAM_WRAP,
      "application/x-onvif-metadata-analytics+xml, encoding=UTF-8",
      "application/x-onvif-metadata");
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  if (size < 1)
    return 0;
  /* The first byte cuts the rest into up to three memories. */
  size_t rest = size - 1, first = rest * (data[0] & 0x0F) / 15,
      second = first + (rest - first) * (data[0] >> 4) / 15;
  const std::string input (reinterpret_cast<const char *> (data + 1), rest);
  GstBuffer *buffer = gst_buffer_new ();
  size_t cuts[] = {0, first, second, rest};
  for (int i = 0; i < 3; i++) {
    size_t length = cuts[i + 1] - cuts[i];
    if (length > 0) {
      gpointer bytes = g_memdup2 (input.data () + cuts[i], length);
      gst_buffer_append_memory (buffer, gst_memory_new_wrapped
          (GST_MEMORY_FLAG_READONLY, bytes, length, 0, length, bytes, g_free));
    }
  }
  gst_harness_push (harness, buffer);
  while (GstBuffer * output = gst_harness_try_pull (harness)) {
    std::string text (gst_buffer_get_size (output), '\0');
    gst_buffer_extract (output, 0, text.data (), text.size ());
    gst_buffer_unref (output);
    check_document (text);
  }
  fuzzharness::drain (harness);
  return 0;
}
