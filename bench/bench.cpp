/* Benchmarks of both converters against the floors they are held to: the
 * scene library's decoding and simdjson's DOM parse of the same input (with
 * jansson's parse beside it for reference), and an identity element in the
 * same harness. Prints Google Benchmark's own lines, then one table of
 * medians with the ratios and their floors, the heap blocks per buffer, the
 * cost per object as documents grow, the targets each held against its
 * floor from the same run with the spread over the repetitions, reference
 * rows (json2xml and identity between plain pads, without the harness), and
 * the resident memory after many buffers. Each target is also one line
 * "TARGET held|missed <case>: <ratio>x (bound <bound>x)" for bench/run.sh's
 * verdict; the exit status is 1 when one is missed.
 *
 * Run it through "make bench": it needs the plug-in on GST_PLUGIN_PATH and
 * G_SLICE=always-malloc for the heap counts. */
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>
#ifdef HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "heapcount.h"
#include "json/json2xml.h"
#include "json/jsonreader.h"
#include "roreva.h"
#include "roreva.pb.h"
#include "scenefloor.h"
#include "scene/scenexml.h"

namespace {

/* Fixtures */

constexpr int kFraction = 15;   /* coordinates in [-1, 1) */

/* n objects with boxes and 16-point outlines; with objects, a split, a merge
 * and two deletions. */
std::string
scene_bytes (int n)
{
  roreva::Scene scene;
  GstClock *clock = gst_system_clock_obtain ();
  scene.set_timestamp (gst_clock_get_internal_time (clock));
  gst_object_unref (clock);
  scene.set_fraction (kFraction);
  for (int i = 0; i < n; i++) {
    roreva::Object *object = scene.add_objects ();
    object->set_id (1000 + i);
    const int x = (i * 7919) % 50000 - 25000, y = (i * 104729) % 50000 - 25000;
    const int width = 1000 + (i * 31) % 6000, height = 1500 + (i * 17) % 5000;
    roreva::Box *box = object->mutable_box ();
    box->set_x (x);
    box->set_y (y);
    box->set_width (width);
    box->set_height (height);
    for (int k = 0; k < 16; k++) {
      const double angle = k * (2 * M_PI / 16);
      roreva::Point *point = object->add_polygon ();
      point->set_x (x + width / 2 + static_cast<int> (width / 2 * cos (angle)));
      point->set_y (y + height / 2 + static_cast<int> (height / 2 *
              sin (angle)));
    }
  }
  if (n > 0) {
    auto event = [&scene] (int action, int id, std::vector<int> ids) {
      roreva::Event *e = scene.add_events ();
      e->set_action (action);
      e->set_id (id);
      for (int each : ids)
        e->add_ids (each);
    };
    event (ROREVA_EVENT_SPLIT, 3, {1000, 1001});
    event (ROREVA_EVENT_MERGE, 1000, {4, 5});
    event (ROREVA_EVENT_DELETE, 6, {});
    event (ROREVA_EVENT_DELETE, 7, {});
  }
  return scene.SerializeAsString ();
}

/* items frames of objects objects, each with a box, an 8-point outline, two
 * classes and one vehicle entry. */
std::string
json_text (int items, int objects)
{
  std::string text = "{\"Source\":\"VideoAnalytics/Channel1\",\"Data\":{\"Item\":[";
  char piece[512];
  for (int item = 0; item < items; item++) {
    snprintf (piece, sizeof piece, "%s{\"UtcTime\":\"2024-05-17T09:30:12.%03dZ\","
        "\"TimestampMono\":\"%d\",\"Object\":[", item ? "," : "", item,
        7285120 + item);
    text += piece;
    for (int i = 0; i < objects; i++) {
      const double left = (i % 10) * 0.09, top = (i / 10 % 10) * 0.09;
      snprintf (piece, sizeof piece, "%s{\"ObjectId\":%d,\"Appearance\":{"
          "\"Shape\":{\"BoundingBox\":{\"Left\":%.4f,\"Top\":%.4f,"
          "\"Right\":%.4f,\"Bottom\":%.4f},\"Polygon\":[", i ? "," : "",
          100 + i, left, top, left + 0.085, top + 0.0775);
      text += piece;
      for (int k = 0; k < 8; k++) {
        const double angle = k * (2 * M_PI / 8);
        snprintf (piece, sizeof piece, "%s{\"X\":%.4f,\"Y\":%.4f}",
            k ? "," : "", left + 0.0425 + 0.04 * cos (angle),
            top + 0.0375 + 0.035 * sin (angle));
        text += piece;
      }
      text += "]},\"Class\":[{\"Type\":{\"Name\":\"Car\",\"Likelihood\":0.9}},"
          "{\"Type\":{\"Name\":\"Human\",\"Likelihood\":0.25}}],"
          "\"VehicleInfo\":[{\"Type\":{\"Name\":\"Bus\",\"Likelihood\":0.8}}]}}";
    }
    text += "]}";
  }
  return text + "]}}";
}

GstBuffer *
buffer_of (const std::string & bytes)
{
  return gst_buffer_new_memdup (bytes.data (), bytes.size ());
}

/* Measurement support */

/* Heap blocks per iteration of the loop that ran since start. */
void
count_blocks (benchmark::State & state, unsigned long long start)
{
  state.counters["blocks"] = benchmark::Counter (static_cast<double>
      (heapcount_blocks () - start), benchmark::Counter::kAvgIterations);
}

/* A harness around factory that takes caps and passes the output on. */
GstHarness *
harness_for (const char *factory, const char *caps)
{
  GstHarness *harness = gst_harness_new (factory);
  gst_harness_set_src_caps_str (harness, caps);
  return harness;
}

constexpr char kSceneCaps[] = "application/vnd.zodidi.scene, "
    "bounding-box=(boolean)true, polygon=(boolean)true, "
    "velocity=(boolean)false";

/* Pushes input (kept) through the harness once and drops the output. */
bool
push_once (GstHarness * harness, GstBuffer * input)
{
  if (gst_harness_push (harness, gst_buffer_ref (input)) != GST_FLOW_OK)
    return false;
  GstBuffer *output = gst_harness_try_pull (harness);
  if (output == nullptr)
    return false;
  gst_buffer_unref (output);
  return true;
}

void
run_chain (benchmark::State & state, GstHarness * harness, GstBuffer * input)
{
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    if (!push_once (harness, input)) {
      state.SkipWithError ("no output buffer");
      break;
    }
  }
  count_blocks (state, start);
  gst_harness_teardown (harness);
  gst_buffer_unref (input);
}

/* The cases */

void
scene_decode (benchmark::State & state, const std::string & bytes)
{
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state)
    benchmark::DoNotOptimize (bench_plugin_decode (bytes.data (),
            bytes.size ()));
  count_blocks (state, start);
}

void
scene_writer (benchmark::State & state, const std::string & bytes,
    bool polygon)
{
  roreva_scene *scene = roreva_deserialize_protobuf (bytes.data (),
      bytes.size ());
  const void *timestamp = nullptr;
  roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &timestamp);
  const SceneXmlSettings settings = {polygon, 0,
    *static_cast<const guint64 *> (timestamp), g_get_real_time ()
  };
  /* Into memory made once, as the element writes into its output buffer,
   * with working memory kept across documents as the element keeps it. */
  std::string memory;
  SceneXmlScratch scratch = {NULL, 0};
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    SceneXmlPlan plan;
    SceneXmlFailure failure;
    if (!scenexml_measure (scene, &settings, &plan, &failure)) {
      state.SkipWithError (failure.debug);
      break;
    }
    if (memory.size () < plan.bound)
      memory.resize (plan.bound);
    benchmark::DoNotOptimize (scenexml_write (scene, &settings, &scratch,
            &plan, memory.data (), memory.size (), &failure));
  }
  count_blocks (state, start);
  scenexml_scratch_clear (&scratch);
  roreva_unref (scene);
}

void
scene_chain (benchmark::State & state, const std::string & bytes, bool polygon)
{
  GstHarness *harness = harness_for ("vavudizo", kSceneCaps);
  g_object_set (harness->element, "polygon", polygon, NULL);
  run_chain (state, harness, buffer_of (bytes));
}

void
json_parse (benchmark::State & state, const std::string & text)
{
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    json_error_t error;
    json_t *root = json_loadb (text.data (), text.size (), 0, &error);
    benchmark::DoNotOptimize (root);
    json_decref (root);
  }
  count_blocks (state, start);
}

#ifdef HAVE_SIMDJSON
/* simdjson's DOM parse of the text, as a reader that keeps its parser and
 * its padded copy of the input would do it at best: the parser is reused
 * and the input is padded once, outside the loop. */
void
json_simdjson_parse (benchmark::State & state, const std::string & text)
{
  simdjson::dom::parser parser;
  const simdjson::padded_string input (text);
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    simdjson::dom::element root;
    if (parser.parse (input).get (root)) {
      state.SkipWithError ("simdjson refused the document");
      break;
    }
    benchmark::DoNotOptimize (root);
  }
  count_blocks (state, start);
}
#endif

/* The conversion alone, on the document as the element's reader holds it
 * (simdjson's where the build has it), into memory sized as the element
 * sizes it: like the stream's last document. */
void
json_convert (benchmark::State & state, const std::string & text)
{
  JsonReader reader;
  json_error_t parse_error;
  if (!reader.parse (text.data (), text.size (), &parse_error)) {
    state.SkipWithError ("the reader refused the document");
    return;
  }
  GHashTable *class_map = json2xml_class_map_new ();
  gsize size_hint = 0;
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    guint64 timestamp;
    GError *error = nullptr;
    GString *xml = g_string_sized_new (size_hint);
    reader.convert_into (xml, &timestamp, FALSE, FALSE, class_map, &error);
    size_hint = xml->len;
    benchmark::DoNotOptimize (xml);
    g_string_free (xml, TRUE);
  }
  count_blocks (state, start);
  g_hash_table_destroy (class_map);
}

void
json_chain (benchmark::State & state, const std::string & text)
{
  run_chain (state, harness_for ("json2xml", "application/json"),
      buffer_of (text));
}

void
identity_chain (benchmark::State & state, const std::string & bytes)
{
  run_chain (state, harness_for ("identity", kSceneCaps), buffer_of (bytes));
}

/* An element between two plain pads linked to its own, the way a pipeline
 * links it, without the harness's queue and its locks: each push returns
 * once the output is dropped. For reference rows only: the targets use the
 * harness. */
class PlainPads {
public:
  PlainPads (const char *factory, const char *caps_text)
  : element_ (gst_element_factory_make (factory, nullptr)),
    src_ (gst_pad_new ("src", GST_PAD_SRC)),
    sink_ (gst_pad_new ("sink", GST_PAD_SINK))
  {
    gst_pad_set_chain_function (sink_, [] (GstPad *, GstObject *,
            GstBuffer * buffer) {
          gst_buffer_unref (buffer);
          return GST_FLOW_OK;});
    gst_pad_set_event_function (sink_, [] (GstPad *, GstObject *,
            GstEvent * event) {
          gst_event_unref (event);
          return gboolean {TRUE};});
    GstPad *element_sink = gst_element_get_static_pad (element_, "sink");
    GstPad *element_src = gst_element_get_static_pad (element_, "src");
    gst_pad_link (src_, element_sink);
    gst_pad_link (element_src, sink_);
    gst_object_unref (element_sink);
    gst_object_unref (element_src);
    gst_pad_set_active (src_, TRUE);
    gst_pad_set_active (sink_, TRUE);
    gst_element_set_state (element_, GST_STATE_PLAYING);
    gst_pad_push_event (src_, gst_event_new_stream_start ("bench"));
    GstCaps *caps = gst_caps_from_string (caps_text);
    gst_pad_push_event (src_, gst_event_new_caps (caps));
    gst_caps_unref (caps);
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    gst_pad_push_event (src_, gst_event_new_segment (&segment));
  }
  PlainPads (const PlainPads &) = delete;
  PlainPads & operator= (const PlainPads &) = delete;
  ~PlainPads ()
  {
    gst_element_set_state (element_, GST_STATE_NULL);
    gst_pad_set_active (src_, FALSE);
    gst_pad_set_active (sink_, FALSE);
    gst_object_unref (element_);
    gst_object_unref (src_);
    gst_object_unref (sink_);
  }

  bool push (GstBuffer * input)
  {
    return gst_pad_push (src_, gst_buffer_ref (input)) == GST_FLOW_OK;
  }

private:
  GstElement *element_;
  GstPad *src_, *sink_;
};

void
plain_pads_chain (benchmark::State & state, const char *factory,
    const char *caps, const std::string & bytes)
{
  PlainPads pads (factory, caps);
  GstBuffer *input = buffer_of (bytes);
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    if (!pads.push (input)) {
      state.SkipWithError ("the push failed");
      break;
    }
  }
  count_blocks (state, start);
  gst_buffer_unref (input);
}

/* The table */

struct Median {
  double us = NAN;               /* CPU time per buffer */
  double blocks = NAN;
  std::vector<double> repetitions;      /* CPU time per buffer of each */
};

/* Prints Google Benchmark's median lines and keeps, by name, the medians
 * and the time of each repetition. */
class Collector : public benchmark::ConsoleReporter {
public:
  std::map<std::string, Median> medians;

  Collector ()
  : ConsoleReporter (isatty (STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
  {
  }

  void ReportRuns (const std::vector<Run> & runs) override
  {
    std::vector<Run> shown;
    for (const Run & run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        medians[run.run_name.function_name].repetitions.push_back
            (run.GetAdjustedCPUTime ());
      if (run.aggregate_name != "median")
        continue;
      shown.push_back (run);
      Median & median = medians[run.run_name.function_name];
      median.us = run.GetAdjustedCPUTime ();
      auto blocks = run.counters.find ("blocks");
      if (blocks != run.counters.end ())
        median.blocks = blocks->second.value;
    }
    ConsoleReporter::ReportRuns (shown);
  }
};

/* Resident memory in KiB. */
long
resident_kib ()
{
  long pages_total = 0, pages_resident = 0;
  FILE *statm = fopen ("/proc/self/statm", "r");
  if (statm == nullptr)
    return -1;
  if (fscanf (statm, "%ld %ld", &pages_total, &pages_resident) != 2)
    pages_resident = -1;
  fclose (statm);
  return pages_resident < 0 ? -1 : pages_resident * (sysconf (_SC_PAGESIZE)
      / 1024);
}

/* Resident memory after 1,000 buffers through the harness, then after the
 * given total. */
std::pair<long, long>
resident_after (GstHarness * harness, GstBuffer * input, long total)
{
  std::pair<long, long> kib {-1, -1};
  for (long i = 1; i <= total; i++) {
    if (!push_once (harness, input))
      break;
    if (i == 1000)
      kib.first = resident_kib ();
    if (i == total)
      kib.second = resident_kib ();
  }
  gst_harness_teardown (harness);
  gst_buffer_unref (input);
  return kib;
}

void
print_row (const char *name, const Median & a, const Median & b,
    const Median & c, const Median & identity)
{
  printf ("| %-22s | %10.2f | %10.2f | %10.2f | %7.2f | %7.2f | %7.2f |"
      " %10.0f | %6.1f | %6.1f | %6.1f |\n", name, a.us, b.us, c.us,
      c.us / a.us, (a.us + b.us) / a.us, c.us / identity.us, 1e6 / c.us,
      a.blocks, c.blocks, c.blocks - a.blocks - identity.blocks);
}

/* The lowest and highest of value (i) over the repetitions i that every
 * case ran (they ran interleaved). */
std::pair<double, double>
spread_of (size_t repetitions, const std::function<double (size_t)> & value)
{
  double low = NAN, high = NAN;
  for (size_t i = 0; i < repetitions; i++) {
    const double each = value (i);
    low = std::isnan (low) ? each : std::min (low, each);
    high = std::isnan (high) ? each : std::max (high, each);
  }
  return {low, high};
}

/* The fastest repetition: what a busy machine added least to. */
double
fastest (const Median & median)
{
  double least = NAN;
  for (double us : median.repetitions)
    least = std::isnan (least) ? us : std::min (least, us);
  return least;
}

/* One target's outcome, for its table row and its TARGET line. */
struct Outcome {
  std::string label;
  double ratio, best, low, high, bound;
  bool held () const
  {
    return ratio <= bound;
  }
};

/* A case at most bound times its floor, both measured in this run: the
 * ratio of the medians decides; the spread is that of the ratio of the i-th
 * repetition of one to the i-th of the other. */
Outcome
ratio_outcome (std::map<std::string, Median> & m, const std::string & label,
    const std::string & measured_name, const std::string & floor_name,
    double bound)
{
  const Median & measured = m[measured_name];
  const Median & floor = m[floor_name];
  const size_t n = std::min (measured.repetitions.size (),
      floor.repetitions.size ());
  const auto [low, high] = spread_of (n, [&] (size_t i) {
        return measured.repetitions[i] / floor.repetitions[i];});
  return {label, measured.us / floor.us, fastest (measured) / fastest (floor),
    low, high, bound};
}

/* As ratio_outcome, against the sum of two floors (the i-th repetitions
 * summed for the spread): a reference row, not a target. */
Outcome
sum_ratio_outcome (std::map<std::string, Median> & m, const std::string & label,
    const std::string & measured_name, const std::string & first_name,
    const std::string & second_name)
{
  const Median & measured = m[measured_name];
  const Median & first = m[first_name];
  const Median & second = m[second_name];
  const size_t n = std::min ({measured.repetitions.size (),
        first.repetitions.size (), second.repetitions.size ()});
  const auto [low, high] = spread_of (n, [&] (size_t i) {
        return measured.repetitions[i] / (first.repetitions[i] +
            second.repetitions[i]);});
  return {label, measured.us / (first.us + second.us), fastest (measured) /
        (fastest (first) + fastest (second)), low, high, NAN};
}

/* The cost per object of a document of n objects beyond one of none:
 * (chain (n) - chain (0)) / n, from the medians or from repetition i. */
double
per_object (std::map<std::string, Median> & m,
    const std::function<std::string (int)> & chain, int n, size_t i = SIZE_MAX)
{
  const Median & of_n = m[chain (n)];
  const Median & of_none = m[chain (0)];
  if (i == SIZE_MAX)
    return (of_n.us - of_none.us) / n;
  return (of_n.repetitions[i] - of_none.repetitions[i]) / n;
}

/* The cost per object stays flat: the highest over the lowest of the sizes,
 * at most bound. */
Outcome
flat_outcome (std::map<std::string, Median> & m, const std::string & label,
    const std::function<std::string (int)> & chain, const std::vector<int> & sizes,
    double bound)
{
  auto extremes = [&] (size_t i) {
    double low = NAN, high = NAN;
    for (int n : sizes) {
      const double each = per_object (m, chain, n, i);
      low = std::isnan (low) ? each : std::min (low, each);
      high = std::isnan (high) ? each : std::max (high, each);
    }
    return std::pair<double, double> {low, high};
  };
  size_t repetitions = m[chain (0)].repetitions.size ();
  for (int n : sizes)
    repetitions = std::min (repetitions, m[chain (n)].repetitions.size ());
  const auto [low, high] = spread_of (repetitions, [&] (size_t i) {
        const auto [least, most] = extremes (i);
        return most / least;});
  const auto [least, most] = extremes (SIZE_MAX);
  return {label, most / least, NAN, low, high, bound};
}

void
print_outcome (const Outcome & outcome)
{
  printf ("| %-52s | %6.2f | %6.2f | %5.2f-%-5.2f | <= %4.2f | %-6s |\n",
      outcome.label.c_str (), outcome.ratio, outcome.best, outcome.low,
      outcome.high, outcome.bound, outcome.held () ? "held" : "missed");
}

}  // namespace

int
main (int argc, char **argv)
{
  /* GLib's slice allocator keeps magazines of its own; for the heap counts
   * every block must come from malloc. Set before GLib starts. */
  setenv ("G_SLICE", "always-malloc", 0);
  gst_init (&argc, &argv);
  /* Repetitions of all cases run in random order, so that a slow spell of
   * the machine spreads over every case instead of a few. */
  std::vector<char *> args (argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert (args.begin () + 1, interleave);
  int count = static_cast<int> (args.size ());
  benchmark::Initialize (&count, args.data ());

  const std::vector<int> object_counts = {0, 1, 10, 100, 1000, 10000};
  const std::vector<int> scaled = {1, 10, 100, 1000, 10000};
  std::map<int, std::string> scenes, jsons;

  auto add = [] (const std::string & name, auto function) {
    benchmark::RegisterBenchmark (name.c_str (), function)
        ->Repetitions (9)->MinTime (0.05)
        ->Unit (benchmark::kMicrosecond);
  };
  for (int n : object_counts) {
    const std::string & bytes = scenes[n] = scene_bytes (n);
    const std::string prefix = "scene/" + std::to_string (n);
    add (prefix + "/decode", [&bytes] (benchmark::State & s) {
          scene_decode (s, bytes);});
    for (bool polygon : {false, true}) {
      const std::string name = prefix + (polygon ? "/polygon" : "/box");
      add (name + "/writer", [&bytes, polygon] (benchmark::State & s) {
            scene_writer (s, bytes, polygon);});
      add (name + "/chain", [&bytes, polygon] (benchmark::State & s) {
            scene_chain (s, bytes, polygon);});
    }
  }
  for (int n : object_counts) {
    const std::string & text = jsons[n] = json_text (1, n);
    const std::string prefix = "json/" + std::to_string (n);
#ifdef HAVE_SIMDJSON
    add (prefix + "/simdjson", [&text] (benchmark::State & s) {
          json_simdjson_parse (s, text);});
#endif
    add (prefix + "/jansson", [&text] (benchmark::State & s) {
          json_parse (s, text);});
    add (prefix + "/convert", [&text] (benchmark::State & s) {
          json_convert (s, text);});
    add (prefix + "/chain", [&text] (benchmark::State & s) {
          json_chain (s, text);});
  }
  add ("identity/chain", [&scenes] (benchmark::State & s) {
        identity_chain (s, scenes[0]);});
  /* For reference, not targets: the same elements between plain pads. */
  add ("json/1/pads", [&jsons] (benchmark::State & s) {
        plain_pads_chain (s, "json2xml", "application/json", jsons[1]);});
  add ("identity/pads", [&scenes] (benchmark::State & s) {
        plain_pads_chain (s, "identity", kSceneCaps, scenes[0]);});

  Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  auto & m = collector.medians;
  const Median identity = m["identity/chain"];
#ifdef HAVE_SIMDJSON
  const char *json_floor = "simdjson";
#else
  const char *json_floor = "jansson";
#endif

  printf ("\nMedians of the CPU time per buffer in microseconds (the harness "
      "runs on one thread;\nCPU time is steadier than wall time on a shared "
      "machine): (a) decoding or parsing alone\n(the scene library's "
      "decoding; %s's parse of the JSON), (b) the document writer\nalone, "
      "(c) the element's whole chain in a harness. The ratio (c)/(a) has its "
      "floor\n((a)+(b))/(a) in the same run: what decoding and writing alone "
      "cost. Heap blocks per\nbuffer: of (a), of (c), and of (c) beyond (a) "
      "and identity's.\n\n", json_floor);
  printf ("| %-22s | %10s | %10s | %10s | %7s | %7s | %7s | %10s | %6s | %6s "
      "| %6s |\n", "case", "(a) µs", "(b) µs", "(c) µs", "(c)/(a)", "floor",
      "(c)/id", "docs/s", "blk(a)", "blk(c)", "beyond");
  printf ("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "------------------------",
      "------------", "------------", "------------", "---------",
      "---------", "---------", "------------", "--------", "--------",
      "--------");
  for (int n : object_counts) {
    const std::string prefix = "scene/" + std::to_string (n);
    for (const char *shape : {"/box", "/polygon"}) {
      const std::string name = prefix + shape;
      print_row (name.c_str (), m[prefix + "/decode"], m[name + "/writer"],
          m[name + "/chain"], identity);
    }
  }
  for (int n : object_counts) {
    const std::string name = "json/" + std::to_string (n);
    print_row (name.c_str (), m[name + "/" + json_floor], m[name +
            "/convert"], m[name + "/chain"], identity);
  }
  printf ("| %-22s | %10s | %10s | %10.2f | %7s | %7s | %7.2f | %10.0f | %6s "
      "| %6.1f | %6s |\n", "identity", "", "", identity.us, "", "", 1.0,
      1e6 / identity.us, "", identity.blocks, "");

  printf ("\nThe JSON chain against both parsers of the same text (jansson "
      "for reference: the\nfloor json2xml was held to before it parsed with "
      "simdjson):\n\n| %-10s | %13s | %12s | %10s | %14s | %13s |\n"
      "|%s|%s|%s|%s|%s|%s|\n", "objects", "simdjson µs", "jansson µs",
      "chain µs", "chain/simdjson", "chain/jansson", "------------",
      "---------------", "--------------", "------------",
      "----------------", "---------------");
  for (int n : object_counts) {
    const std::string name = "json/" + std::to_string (n);
    const Median & chain = m[name + "/chain"];
    const Median & simd = m[name + "/simdjson"];
    const Median & jansson = m[name + "/jansson"];
    printf ("| %10d | %13.2f | %12.2f | %10.2f | %14.2f | %13.2f |\n", n,
        simd.us, jansson.us, chain.us, chain.us / simd.us,
        chain.us / jansson.us);
  }

  auto scene_chain_of = [] (const char *shape) {
    return [shape] (int n) {
      return "scene/" + std::to_string (n) + shape + "/chain";};
  };
  auto json_chain_of = [] (int n) {
    return "json/" + std::to_string (n) + "/chain";};
  const std::pair<const char *, std::function<std::string (int)>> growth[] = {
    {"vavudizo, boxes", scene_chain_of ("/box")},
    {"vavudizo, outlines", scene_chain_of ("/polygon")},
    {"json2xml", json_chain_of},
    /* The floor of both vavudizo rows. */
    {"scene decoding", [] (int n) {
        return "scene/" + std::to_string (n) + "/decode";}},
  };
  printf ("\nCost per object as documents grow: the chain's median for n "
      "objects less its median\nfor none, divided by n (µs), and that "
      "divided by the same at 100 objects.\n\n| %-20s |", "element");
  for (int n : scaled)
    printf (" %9d | %6s |", n, "÷ 100");
  printf ("\n|----------------------|");
  for (size_t i = 0; i < scaled.size (); i++)
    printf ("-----------|--------|");
  printf ("\n");
  for (const auto & [element, chain] : growth) {
    printf ("| %-20s |", element);
    for (int n : scaled)
      printf (" %9.4f | %6.2f |", per_object (m, chain, n), per_object (m,
              chain, n) / per_object (m, chain, 100));
    printf ("\n");
  }

  const std::string json_floor_name = std::string (json_floor) +
      " DOM parse";
  const std::vector<Outcome> outcomes = {
    ratio_outcome (m, "json2xml 1 object / " + json_floor_name,
        "json/1/chain", std::string ("json/1/") + json_floor, 3.0),
    ratio_outcome (m, "json2xml 10 objects / " + json_floor_name,
        "json/10/chain", std::string ("json/10/") + json_floor, 2.0),
    ratio_outcome (m, "json2xml 100 objects / " + json_floor_name,
        "json/100/chain", std::string ("json/100/") + json_floor, 2.0),
    ratio_outcome (m, "json2xml 1,000 objects / " + json_floor_name,
        "json/1000/chain", std::string ("json/1000/") + json_floor, 2.0),
    ratio_outcome (m, "vavudizo empty scene / identity",
        "scene/0/box/chain", "identity/chain", 1.3),
    ratio_outcome (m, "vavudizo 100 objects, 16-point outlines / decode",
        "scene/100/polygon/chain", "scene/100/decode", 1.4),
    ratio_outcome (m, "vavudizo 100 objects, boxes / decode",
        "scene/100/box/chain", "scene/100/decode", 1.1),
    flat_outcome (m, "vavudizo boxes, per-object cost 1-10,000 high/low",
        scene_chain_of ("/box"), scaled, 1.2),
    flat_outcome (m, "vavudizo outlines, per-object cost 1-10,000 high/low",
        scene_chain_of ("/polygon"), scaled, 1.2),
    flat_outcome (m, "json2xml, per-object cost 1-10,000 high/low",
        json_chain_of, scaled, 1.2),
  };
  printf ("\nTargets: the ratio of each case's median to its floor's in this "
      "run (held or\nmissed by it), the ratio of their fastest repetitions, "
      "the lowest and highest\nratio of the repetitions, and the bound.\n\n"
      "| %-52s | %6s | %6s | %-11s | %-7s | %-6s |\n"
      "|%s|%s|%s|%s|%s|%s|\n", "case", "ratio", "best", "spread", "bound", "",
      "------------------------------------------------------", "--------",
      "--------", "-------------", "---------", "--------");
  for (const Outcome & outcome : outcomes)
    print_outcome (outcome);

  /* Where the harness alone costs as much as the floor: the same chains
   * against the floor plus identity in the same harness. For reference
   * only; the targets are the rows above. */
  const std::vector<Outcome> references = {
    sum_ratio_outcome (m, "json2xml 1 object / (" + json_floor_name +
        " + identity)", "json/1/chain", std::string ("json/1/") + json_floor,
        "identity/chain"),
    sum_ratio_outcome (m, "vavudizo empty scene / (decode + identity)",
        "scene/0/box/chain", "scene/0/decode", "identity/chain"),
    /* Without the harness: the element between plain pads, against the
     * floor alone and against the floor plus identity between the same
     * pads. */
    ratio_outcome (m, "json2xml 1 object, pads / " + json_floor_name,
        "json/1/pads", std::string ("json/1/") + json_floor, NAN),
    sum_ratio_outcome (m, std::string ("json2xml 1 object, pads / (") +
        json_floor + " + identity pads)", "json/1/pads",
        std::string ("json/1/") + json_floor, "identity/pads"),
  };
  printf ("\nFor reference, not targets: the same cases against their floor "
      "plus identity in the\nsame harness (what any element's buffer through "
      "the harness costs); marked \"pads\",\njson2xml and identity between "
      "plain linked pads instead of the harness (%.2f µs and\n%.2f µs a "
      "buffer).\n\n| %-52s | %6s | %6s | %-11s |\n|%s|%s|%s|%s|\n",
      m["json/1/pads"].us, m["identity/pads"].us, "case", "ratio", "best",
      "spread", "------------------------------------------------------",
      "--------", "--------", "-------------");
  for (const Outcome & outcome : references)
    printf ("| %-52s | %6.2f | %6.2f | %5.2f-%-5.2f |\n",
        outcome.label.c_str (), outcome.ratio, outcome.best, outcome.low,
        outcome.high);

  const char *total_text = g_getenv ("BENCH_RSS_BUFFERS");
  const long total = total_text ? atol (total_text) : 1000000;
  GstHarness *scene_harness = harness_for ("vavudizo", kSceneCaps);
  g_object_set (scene_harness->element, "polygon", TRUE, NULL);
  const auto scene_kib = resident_after (scene_harness,
      buffer_of (scenes[10]), total);
  const auto json_kib = resident_after (harness_for ("json2xml",
          "application/json"), buffer_of (jsons[1]), total);
  printf ("\nResident memory (KiB) after 1,000 and after %ld buffers:\n"
      "| element | after 1,000 | after %ld | growth |\n|---|---|---|---|\n"
      "| vavudizo (10 objects, polygons) | %ld | %ld | %ld |\n"
      "| json2xml (1 object) | %ld | %ld | %ld |\n", total, total,
      scene_kib.first, scene_kib.second, scene_kib.second - scene_kib.first,
      json_kib.first, json_kib.second, json_kib.second - json_kib.first);

  /* The lines bench/run.sh gathers for its verdict. */
  printf ("\n");
  bool all_held = true;
  for (const Outcome & outcome : outcomes) {
    printf ("TARGET %s %s: %.2fx (bound %.2fx)\n", outcome.held () ? "held" :
        "missed", outcome.label.c_str (), outcome.ratio, outcome.bound);
    all_held = all_held && outcome.held ();
  }

  benchmark::Shutdown ();
  gst_deinit ();
  return all_held ? 0 : 1;
}
