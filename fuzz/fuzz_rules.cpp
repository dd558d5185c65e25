/* The rules configuration reader on any bytes, and the rule engine on the
 * documents after it: a configuration or a reason, and for every document a
 * namespace-well-formed MetadataStream whose added tt:Event is its last
 * child, never a crash, a leak or a read out of bounds.
 *
 * The input is the configuration, then documents, each after a NUL. Each
 * input gets an engine of its own, so that nothing carries over from one to
 * the next. */
#include <libxml/parser.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "documentcheck.h"
#include "rules/ruleengine.h"
#include "rules/rulesconfig.h"

namespace {

void
count_error (void *errors, const xmlError * error)
{
  if (error->level >= XML_ERR_ERROR)
    ++*static_cast<int *> (errors);
}

/* One namespace-well-formed document whose root is tt:MetadataStream and
 * whose last element child is the tt:Event. */
void
check_document (const std::string & text)
{
  int errors = 0;
  xmlParserCtxtPtr parser = xmlNewParserCtxt ();
  xmlSetStructuredErrorFunc (&errors,
      reinterpret_cast<xmlStructuredErrorFunc> (count_error));
  xmlDocPtr doc = xmlCtxtReadMemory (parser, text.data (),
      static_cast<int> (text.size ()), "document", "UTF-8", XML_PARSE_NONET);
  bool good = doc && errors == 0 && parser->nsWellFormed;
  const xmlNode *root = doc ? xmlDocGetRootElement (doc) : nullptr;
  const xmlNode *last = root ? xmlGetLastChild (const_cast<xmlNode *> (root))
      : nullptr;
  while (last && last->type != XML_ELEMENT_NODE)
    last = last->prev;
  auto onvif = [](const xmlNode * node, const char *name) {
    return node && node->ns && node->ns->href &&
        xmlStrEqual (node->ns->href,
        BAD_CAST "http://www.onvif.org/ver10/schema") &&
        xmlStrEqual (node->name, BAD_CAST name);
  };
  good = good && onvif (root, "MetadataStream") && onvif (last, "Event");
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (parser);
  xmlSetStructuredErrorFunc (nullptr, nullptr);
  if (!good) {
    fprintf (stderr, "%.*s\n", static_cast<int> (std::min<size_t> (text.size (),
                4096)), text.c_str ());
    documentcheck::fail ("the rules gave a malformed document");
  }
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
  std::string_view input (reinterpret_cast<const char *> (data), size);
  const size_t end = std::min (input.find ('\0'), input.size ());
  std::string error;
  std::optional<rules::Configuration> configuration =
      rules::parse_configuration (input.substr (0, end), error);
  if (!configuration) {
    if (error.empty ())
      documentcheck::fail ("no configuration and no reason");
    return 0;
  }
  if (configuration->rules.size () > rules::kMaxRules)
    documentcheck::fail ("more rules than the limit");

  rules::Engine engine;
  engine.set_configuration (std::make_shared<const rules::Configuration>
      (std::move (*configuration)));
  rules::Settings settings;
  settings.analytics_configuration = "2";
  settings.anchor = data[0] & 1 ? rules::Anchor::kBottom :
      rules::Anchor::kCenter;
  for (size_t start = end + 1; start < input.size ();) {
    const size_t stop = std::min (input.find ('\0', start), input.size ());
    const std::string_view document = input.substr (start, stop - start);
    rules::Outcome outcome = engine.process (document.data (),
        document.size (), settings);
    if (!outcome.readable && outcome.has_events ())
      documentcheck::fail ("events for a document that was not read");
    if (outcome.has_events ()) {
      const std::string text = rules::with_events (document, outcome);
      if (text.compare (0, outcome.at.offset, document.substr (0,
                  outcome.at.offset)) != 0)
        documentcheck::fail ("the document's bytes changed");
      check_document (text);
    }
    start = stop + 1;
  }
  rules::Outcome last = engine.finish (settings);
  if (last.has_events ())
    check_document (std::string (last.events->str, last.events->len));
  return 0;
}
