/* Benchmarks of both converters against the floors they are held to: the
 * scene library's decoding and jansson's parsing of the same input, and an
 * identity element in the same harness. Prints Google Benchmark's own lines,
 * then one table of medians with the ratios and their floors, the heap blocks
 * per buffer, the targets each held against its floor from the same run with
 * the spread over the repetitions, and the resident memory after many
 * buffers.
 *
 * Run it through "make bench": it needs the plug-in on GST_PLUGIN_PATH and
 * G_SLICE=always-malloc for the heap counts. */
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>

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
#include "roreva.h"
#include "roreva.pb.h"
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
  for (auto _:state) {
    roreva_scene *scene = roreva_deserialize_protobuf (bytes.data (),
        bytes.size ());
    benchmark::DoNotOptimize (scene);
    roreva_unref (scene);
  }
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

void
json_convert (benchmark::State & state, const std::string & text)
{
  json_error_t parse_error;
  json_t *root = json_loadb (text.data (), text.size (), 0, &parse_error);
  GHashTable *class_map = json2xml_class_map_new ();
  const unsigned long long start = heapcount_blocks ();
  for (auto _:state) {
    guint64 timestamp;
    GError *error = nullptr;
    GString *xml = json2xml_convert (root, &timestamp, FALSE, FALSE,
        class_map, &error);
    benchmark::DoNotOptimize (xml);
    g_string_free (xml, TRUE);
  }
  count_blocks (state, start);
  g_hash_table_destroy (class_map);
  json_decref (root);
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

/* The lowest and highest ratio of case to floor over the repetitions, the
 * i-th of one against the i-th of the other (they ran interleaved). */
std::pair<double, double>
ratio_spread (const Median & measured, const Median & floor)
{
  const size_t n = std::min (measured.repetitions.size (),
      floor.repetitions.size ());
  double low = NAN, high = NAN;
  for (size_t i = 0; i < n; i++) {
    const double ratio = measured.repetitions[i] / floor.repetitions[i];
    low = std::isnan (low) ? ratio : std::min (low, ratio);
    high = std::isnan (high) ? ratio : std::max (high, ratio);
  }
  return {low, high};
}

/* What a case is held to: its chain at most bound times its floor. */
struct Target {
  std::string measured, floor;
  double bound;
};

/* The fastest repetition: what a busy machine added least to. */
double
fastest (const Median & median)
{
  double least = NAN;
  for (double us : median.repetitions)
    least = std::isnan (least) ? us : std::min (least, us);
  return least;
}

void
print_target (std::map<std::string, Median> & m, const Target & target)
{
  const Median & measured = m[target.measured];
  const Median & floor = m[target.floor];
  const double ratio = measured.us / floor.us;
  const auto [low, high] = ratio_spread (measured, floor);
  printf ("| %-24s | %10.2f | %-24s | %10.2f | %6.2f | %6.2f | %5.2f-%-5.2f "
      "| <= %4.2f | %-6s |\n", target.measured.c_str (), measured.us,
      target.floor.c_str (), floor.us, ratio,
      fastest (measured) / fastest (floor), low, high, target.bound,
      ratio <= target.bound ? "held" : "missed");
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

  const int object_counts[] = {0, 1, 10, 100, 1000};
  const std::pair<int, int> json_sizes[] = {{1, 1}, {1, 10}, {1, 100}, {10, 10}};
  std::map<int, std::string> scenes;
  std::map<std::string, std::string> jsons;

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
  for (auto[items, objects]:json_sizes) {
    const std::string size = std::to_string (items) + "x" +
        std::to_string (objects);
    const std::string & text = jsons[size] = json_text (items, objects);
    add ("json/" + size + "/parse", [&text] (benchmark::State & s) {
          json_parse (s, text);});
    add ("json/" + size + "/convert", [&text] (benchmark::State & s) {
          json_convert (s, text);});
    add ("json/" + size + "/chain", [&text] (benchmark::State & s) {
          json_chain (s, text);});
  }
  add ("identity/chain", [&scenes] (benchmark::State & s) {
        identity_chain (s, scenes[0]);});

  Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  auto & m = collector.medians;
  const Median identity = m["identity/chain"];

  printf ("\nMedians of the CPU time per buffer in microseconds (the harness "
      "runs on one thread;\nCPU time is steadier than wall time on a shared "
      "machine): (a) decoding or parsing alone,\n(b) the document writer "
      "alone, (c) the element's whole chain in a harness. The ratio\n"
      "(c)/(a) has its floor ((a)+(b))/(a) in the same run: what decoding "
      "and writing alone\ncost. Heap blocks per buffer: of (a), of (c), and "
      "of (c) beyond (a) and identity's.\n\n");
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
  for (auto[items, objects]:json_sizes) {
    const std::string name = "json/" + std::to_string (items) + "x" +
        std::to_string (objects);
    print_row (name.c_str (), m[name + "/parse"], m[name + "/convert"],
        m[name + "/chain"], identity);
  }
  printf ("| %-22s | %10s | %10s | %10.2f | %7s | %7s | %7.2f | %10.0f | %6s "
      "| %6.1f | %6s |\n", "identity", "", "", identity.us, "", "", 1.0,
      1e6 / identity.us, "", identity.blocks, "");

  /* Each target against its floor, both measured in this run; the spread is
   * that of the ratio over the repetitions. */
  const Target targets[] = {
    {"scene/100/box/chain", "scene/100/decode", 1.2},
    {"scene/100/polygon/chain", "scene/100/decode", 1.6},
    {"scene/0/box/chain", "identity/chain", 1.3},
    {"json/1x10/chain", "json/1x10/parse", 0.35},
    {"json/1x100/chain", "json/1x100/parse", 0.35},
  };
  printf ("\nTargets: the ratio of each case's median to its floor's in this "
      "run (held or\nmissed by it), the ratio of their fastest repetitions, "
      "the lowest and highest\nratio of the repetitions, and the bound.\n\n"
      "| %-24s | %10s | %-24s | %10s | %6s | %6s | %-11s | %-7s | %-6s |\n"
      "|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "case", "µs", "floor", "µs",
      "ratio", "best", "spread", "bound", "",
      "--------------------------", "------------",
      "--------------------------", "------------", "--------", "--------",
      "-------------", "---------", "--------");
  for (const Target & target : targets)
    print_target (m, target);

  const char *total_text = g_getenv ("BENCH_RSS_BUFFERS");
  const long total = total_text ? atol (total_text) : 1000000;
  GstHarness *scene_harness = harness_for ("vavudizo", kSceneCaps);
  g_object_set (scene_harness->element, "polygon", TRUE, NULL);
  const auto scene_kib = resident_after (scene_harness,
      buffer_of (scenes[10]), total);
  const auto json_kib = resident_after (harness_for ("json2xml",
          "application/json"), buffer_of (jsons["1x1"]), total);
  printf ("\nResident memory (KiB) after 1,000 and after %ld buffers:\n"
      "| element | after 1,000 | after %ld | growth |\n|---|---|---|---|\n"
      "| vavudizo (10 objects, polygons) | %ld | %ld | %ld |\n"
      "| json2xml (1x1) | %ld | %ld | %ld |\n", total, total,
      scene_kib.first, scene_kib.second, scene_kib.second - scene_kib.first,
      json_kib.first, json_kib.second, json_kib.second - json_kib.first);

  benchmark::Shutdown ();
  gst_deinit ();
  return 0;
}
