/* Benchmarks of the rule engine element against floors of the same run:
 * onvifrules with 10 rules of mixed types on documents of 100 objects,
 * when no rule triggers and when every document triggers events, against
 * libxml2's parse of the same document alone (into its tree, as a reader of
 * the document ordinarily parses it: the floor of the targets), and against
 * its bare SAX2 pass with no handlers (the least any reader pays; shown
 * beside, as the engine reads with SAX2); then the resident memory over
 * 1,000,000 documents whose objects are new each time.
 *
 * Run it through "make bench": it needs the plug-in on GST_PLUGIN_PATH.
 *   BENCH_RSS_BUFFERS=N  documents for the memory figures (1000000) */
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

/* Fixtures */

constexpr char kCaps[] = "application/x-onvif-metadata";

std::string
simple (const char *name, const char *value)
{
  return std::string ("<tt:SimpleItem Name=\"") + name + "\" Value=\"" +
      value + "\"/>";
}

std::string
element (const char *name, const char *shape, const char *points)
{
  std::string text = std::string ("<tt:ElementItem Name=\"") + name + "\"><tt:"
      + shape + ">";
  for (const char *p = points; *p;) {
    double x, y;
    int used;
    if (sscanf (p, "%lf,%lf%n", &x, &y, &used) != 2)
      break;
    char point[64];
    snprintf (point, sizeof point, "<tt:Point x=\"%g\" y=\"%g\"/>", x, y);
    text += point;
    p += used;
  }
  return text + "</tt:" + shape + "></tt:ElementItem>";
}

std::string
rule (const char *name, const char *type, const std::string & parameters)
{
  return std::string ("<tt:Rule Name=\"") + name + "\" Type=\"tt:" + type +
      "\"><tt:Parameters>" + parameters + "</tt:Parameters></tt:Rule>";
}

/* Ten rules of every type: lines at x = 0.05 and x = 0.45, fields over the
 * left and the lower half, loitering in the middle, counters on both lines
 * and object detection of two classes. */
std::string
rules_text ()
{
  const std::string left_line = element ("Segments", "Polyline",
      "0.05,-1 0.05,1");
  const std::string right_line = element ("Segments", "Polyline",
      "0.45,-1 0.45,0 0.45,1");
  return "<tt:RuleEngineConfiguration "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
      rule ("Line A", "LineDetector", left_line) +
      rule ("Line B", "LineDetector", simple ("Direction", "Left") +
          right_line) +
      rule ("Left", "FieldDetector", element ("Field", "Polygon",
              "-1,-1 0,-1 0,1 -1,1")) +
      rule ("Low", "FieldDetector", element ("Field", "Polygon",
              "-1,-1 1,-1 1,0 0.5,-0.2 -1,0")) +
      rule ("Lurk", "LoiteringDetector", element ("Field", "Polygon",
              "-0.3,-0.3 0.3,-0.3 0.3,0.3 -0.3,0.3") +
          simple ("TimeThreshold", "PT30S")) +
      rule ("Count A", "LineCounting", left_line) +
      rule ("Count B", "LineCounting", right_line +
          simple ("ReportTimeInterval", "PT1S")) +
      rule ("Room", "OccupancyCounting", left_line) +
      rule ("People", "ObjectDetection", simple ("ClassFilter", "Human")) +
      rule ("Vehicles", "ObjectDetection", simple ("ClassFilter",
              "Car Truck") + simple ("DwellTime", "PT2S")) +
      "</tt:RuleEngineConfiguration>";
}

/* A document of n objects on a grid, each with a box, a centre, an 8-point
 * outline and a class, as the converters write them; shift moves every
 * object sideways, id_base numbers them. */
std::string
document (int n, double shift, long long id_base, const char *utc)
{
  std::string text = std::string ("<tt:MetadataStream "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"") + utc + "\">";
  for (int i = 0; i < n; i++) {
    const double x = -0.9 + 0.18 * (i % 10) + shift, y = -0.9 + 0.18 * (i / 10);
    char head[512];
    snprintf (head, sizeof head, "<tt:Object ObjectId=\"%lld\"><tt:Appearance>"
        "<tt:Shape><tt:BoundingBox left=\"%g\" top=\"%g\" right=\"%g\" "
        "bottom=\"%g\"/><tt:CenterOfGravity x=\"%g\" y=\"%g\"/><tt:Polygon>",
        id_base + i, x - 0.05, y + 0.05, x + 0.05, y - 0.05, x, y);
    text += head;
    for (int k = 0; k < 8; k++) {
      char point[96];
      snprintf (point, sizeof point, "<tt:Point x=\"%g\" y=\"%g\"/>",
          x + 0.05 * (k % 3 - 1), y + 0.05 * (k / 3 - 1));
      text += point;
    }
    text += std::string ("</tt:Polygon></tt:Shape><tt:Class><tt:Type "
        "Likelihood=\"0.9\">") + (i % 3 ? "Human" : "Car") +
        "</tt:Type></tt:Class></tt:Appearance></tt:Object>";
  }
  return text + "</tt:Frame></tt:VideoAnalytics></tt:MetadataStream>";
}

GstBuffer *
buffer_of (const std::string & text)
{
  return gst_buffer_new_memdup (text.data (), text.size ());
}

GstHarness *
rules_harness ()
{
  GstElement *rules = gst_element_factory_make ("onvifrules", nullptr);
  if (!rules)
    return nullptr;
  g_object_set (rules, "rules", rules_text ().c_str (), nullptr);
  GstHarness *harness = gst_harness_new_with_element (rules, "sink", "src");
  gst_object_unref (rules);
  gst_harness_set_src_caps_str (harness, kCaps);
  return harness;
}

/* Measurement support */

class Collector : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> medians;

  Collector ()
  : ConsoleReporter (isatty (STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
  {
  }

  void ReportRuns (const std::vector<Run> & runs) override
  {
    std::vector<Run> shown;
    for (const Run & run : runs) {
      if (run.aggregate_name != "median")
        continue;
      shown.push_back (run);
      medians[run.run_name.function_name] = run.GetAdjustedCPUTime ();
    }
    ConsoleReporter::ReportRuns (shown);
  }
};

/* The cases; each round takes the next of the documents. */

void
sax_parse (benchmark::State & state, const std::vector<std::string> *texts)
{
  xmlParserCtxtPtr context = xmlNewParserCtxt ();
  xmlSAXHandler handler;
  memset (&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  *context->sax = handler;
  size_t i = 0;
  for (auto _:state) {
    const std::string & text = (*texts)[i++ % texts->size ()];
    xmlCtxtReadMemory (context, text.data (), static_cast<int> (text.size ()),
        nullptr, "UTF-8", XML_PARSE_NONET);
    if (!context->wellFormed) {
      state.SkipWithError ("the document does not parse");
      break;
    }
  }
  xmlFreeParserCtxt (context);
}

void
tree_parse (benchmark::State & state, const std::vector<std::string> *texts)
{
  xmlParserCtxtPtr context = xmlNewParserCtxt ();
  size_t i = 0;
  for (auto _:state) {
    const std::string & text = (*texts)[i++ % texts->size ()];
    xmlDocPtr doc = xmlCtxtReadMemory (context, text.data (),
        static_cast<int> (text.size ()), nullptr, "UTF-8", XML_PARSE_NONET);
    xmlFreeDoc (doc);
  }
  xmlFreeParserCtxt (context);
}

void
rules_chain (benchmark::State & state, const std::vector<std::string> *texts,
    bool expect_events)
{
  GstHarness *harness = rules_harness ();
  if (!harness) {
    state.SkipWithError ("no onvifrules element");
    return;
  }
  std::vector<GstBuffer *> inputs;
  for (const std::string & text : *texts)
    inputs.push_back (buffer_of (text));
  /* The first documents initialise the properties. */
  for (GstBuffer *input : inputs)
    gst_buffer_unref (gst_harness_push_and_pull (harness,
            gst_buffer_ref (input)));
  size_t i = 0;
  for (auto _:state) {
    GstBuffer *input = inputs[i++ % inputs.size ()];
    gst_harness_push (harness, gst_buffer_ref (input));
    GstBuffer *out = gst_harness_try_pull (harness);
    if (!out || (out != input) != expect_events) {
      state.SkipWithError (out ? "events where none were expected, or none "
          "where they were" : "no output");
      if (out)
        gst_buffer_unref (out);
      break;
    }
    gst_buffer_unref (out);
  }
  for (GstBuffer *input : inputs)
    gst_buffer_unref (input);
  gst_harness_teardown (harness);
}

long
resident_kib ()
{
  long pages = 0, resident = 0;
  FILE *statm = fopen ("/proc/self/statm", "r");
  if (statm) {
    if (fscanf (statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    fclose (statm);
  }
  return resident * (sysconf (_SC_PAGESIZE) / 1024);
}

/* Documents of 10 objects whose ids are new each time, through the
 * element: resident memory after 1,000 and after total documents. */
std::pair<long, long>
resident_with_new_ids (long total)
{
  std::pair<long, long> kib {-1, -1};
  GstHarness *harness = rules_harness ();
  if (!harness)
    return kib;
  /* Ids of ten digits, so that each document is the template with its
   * ids written over. */
  std::string text = document (10, 0, 1000000000LL, "2024-05-17T09:30:00Z");
  std::vector<size_t> places;
  for (size_t at = text.find ("ObjectId=\""); at != std::string::npos;
      at = text.find ("ObjectId=\"", at + 1))
    places.push_back (at + 10);
  long long next = 1000000000LL;
  for (long i = 1; i <= total; i++) {
    for (size_t place : places) {
      char id[16];
      snprintf (id, sizeof id, "%010lld", next++ % 10000000000LL);
      memcpy (&text[place], id, 10);
    }
    gst_harness_push (harness, buffer_of (text));
    GstBuffer *out = gst_harness_try_pull (harness);
    if (!out)
      break;
    gst_buffer_unref (out);
    if (i == 1000)
      kib.first = resident_kib ();
    if (i == total)
      kib.second = resident_kib ();
  }
  gst_harness_teardown (harness);
  return kib;
}

struct Target {
  const char *name;
  std::string measured, floor;
  double bound;
};

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  std::vector<char *> args (argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert (args.begin () + 1, interleave);
  int count = static_cast<int> (args.size ());
  benchmark::Initialize (&count, args.data ());

  /* Quiet: the objects stand still, so after the first document no rule
   * has anything to say. Triggering: they step sideways and back, one
   * column of ten over each line every document (crossings, counts, fields
   * and loitering changing). */
  static const std::vector<std::string> quiet = {document (100, 0, 1,
          "2024-05-17T09:30:00Z")};
  static const std::vector<std::string> triggering = {
    document (100, 0, 1, "2024-05-17T09:30:00Z"),
    document (100, 0.1, 1, "2024-05-17T09:30:00.1Z"),
  };
  auto add = [](const std::string & name, auto function) {
    benchmark::RegisterBenchmark (name.c_str (), function)
        ->Repetitions (9)->ReportAggregatesOnly (true)
        ->MinTime (0.1)->Unit (benchmark::kMicrosecond);
  };
  add ("quiet/libxml2 SAX2 parse", [](benchmark::State & s) {
        sax_parse (s, &quiet);});
  add ("quiet/libxml2 tree parse", [](benchmark::State & s) {
        tree_parse (s, &quiet);});
  add ("quiet/onvifrules", [](benchmark::State & s) {
        rules_chain (s, &quiet, false);});
  add ("triggering/libxml2 SAX2 parse", [](benchmark::State & s) {
        sax_parse (s, &triggering);});
  add ("triggering/libxml2 tree parse", [](benchmark::State & s) {
        tree_parse (s, &triggering);});
  add ("triggering/onvifrules", [](benchmark::State & s) {
        rules_chain (s, &triggering, true);});

  Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  auto & m = collector.medians;

  printf ("\nMedians of the CPU time per document in microseconds (one "
      "thread): onvifrules with\n10 rules on 100 objects (%zu bytes), "
      "against libxml2's parse of the same documents\ninto a tree (the "
      "floor) and its bare SAX2 pass with no handlers (what the engine's\n"
      "own reading, SAX2 too, adds its work to).\n\n", quiet[0].size ());
  printf ("| %-12s | %10s | %10s | %10s | %8s | %8s |\n|%s|%s|%s|%s|%s|%s|\n",
      "case", "tree µs", "SAX2 µs", "rules µs", "/tree", "/SAX2",
      "--------------", "------------", "------------", "------------",
      "----------", "----------");
  for (const char *name : {"quiet", "triggering"}) {
    const std::string prefix = std::string (name) + "/";
    const double sax = m[prefix + "libxml2 SAX2 parse"];
    const double tree = m[prefix + "libxml2 tree parse"];
    const double rules = m[prefix + "onvifrules"];
    printf ("| %-12s | %10.2f | %10.2f | %10.2f | %7.2fx | %7.2fx |\n", name,
        tree, sax, rules, rules / tree, rules / sax);
  }

  const char *total_text = g_getenv ("BENCH_RSS_BUFFERS");
  const long total = total_text ? atol (total_text) : 1000000;
  const auto kib = resident_with_new_ids (total);
  printf ("\nResident memory (KiB) of onvifrules on documents of 10 objects "
      "with new ids each:\n| after 1,000 | after %ld | growth |\n|---|---|---|\n"
      "| %ld | %ld | %ld |\n\n", total, kib.first, kib.second,
      kib.second - kib.first);

  const Target targets[] = {
    {"rules 100 objects, 10 rules, none triggers / libxml2 parse",
      "quiet/onvifrules", "quiet/libxml2 tree parse", 1.1},
    {"rules 100 objects, 10 rules, triggering / libxml2 parse",
      "triggering/onvifrules", "triggering/libxml2 tree parse", 1.5},
  };
  bool held = true;
  for (const Target & target : targets) {
    const double ratio = m[target.measured] / m[target.floor];
    const bool ok = ratio <= target.bound;
    held = held && ok;
    printf ("TARGET %s %s: %.2fx (bound %.2fx)\n", ok ? "held" : "missed",
        target.name, ratio, target.bound);
  }
  const double growth = kib.first > 0 ? static_cast<double> (kib.second) /
      kib.first : 0;
  const bool flat = kib.first > 0 && growth <= 1.05;
  held = held && flat;
  printf ("TARGET %s rules resident memory after %ld / after 1,000 documents "
      "with new ids: %.2fx (bound 1.05x)\n", flat ? "held" : "missed", total,
      growth);

  benchmark::Shutdown ();
  gst_deinit ();
  return held ? 0 : 1;
}
