/* Benchmarks of the streaming elements against floors from the same run:
 * the depayloader's time per byte of a document from 1 MB to 32 MB against
 * its time per byte at 1 MB, and beside rtpgstdepay's from 1 to 16 MB; the
 * stream wrapper against an identity element on the same fragment (the
 * difference is its check), on fragments of its own and on the marked
 * documents of json2xml and vavudizo (no check); and the RTP payloader and
 * depayloader against GStreamer's generic rtpgstpay and rtpgstdepay on the
 * same documents. Prints Google Benchmark's own lines, then one table of
 * medians with each ratio and its floor, then one TARGET line per target;
 * exits non-zero when one is missed.
 *
 * Run it through "make bench": it needs the plug-in on GST_PLUGIN_PATH. */
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef BENCH_SCENES
#include "roreva.pb.h"
#endif

namespace {

/* Fixtures */

constexpr char kOpen[] =
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:MetadataStream>";
constexpr char kFragmentCaps[] =
    "application/x-onvif-metadata-analytics+xml, encoding=UTF-8";
constexpr char kStreamCaps[] = "application/x-onvif-metadata";
constexpr guint kMtu = 1400;

/* A tt:VideoAnalytics fragment of one frame with n objects, each with a box,
 * a centre and an 8-point outline, as the converters write them. */
std::string
fragment (int n)
{
  std::string text = "<tt:VideoAnalytics><tt:Frame UtcTime="
      "\"2024-05-17T09:30:12.345Z\">";
  for (int i = 0; i < n; i++) {
    const std::string id = std::to_string (1000 + i);
    text += "<tt:Object ObjectId=\"" + id + "\"><tt:Appearance><tt:Shape>"
        "<tt:BoundingBox left=\"-0.25\" top=\"0.5\" right=\"0.125\" "
        "bottom=\"-0.0625\"/><tt:CenterOfGravity x=\"-0.0625\" "
        "y=\"0.21875\"/><tt:Polygon>";
    for (int k = 0; k < 8; k++)
      text += "<tt:Point x=\"0.0" + std::to_string (k) + "5\" y=\"-0.1" +
          std::to_string (k) + "\"/>";
    text += "</tt:Polygon></tt:Shape><tt:Class><tt:Type Likelihood=\"0.9\">"
        "Human</tt:Type></tt:Class></tt:Appearance></tt:Object>";
  }
  return text + "</tt:Frame></tt:VideoAnalytics>";
}

std::string
document (int n)
{
  return kOpen + fragment (n) + kClose;
}

/* A document of about size bytes: frames of 20 objects up to the size. */
std::string
document_of_about (size_t size)
{
  const std::string frames = fragment (20);
  const std::string frame = frames.substr (19, frames.size () - 19 - 20);
  std::string text = std::string (kOpen) + "<tt:VideoAnalytics>";
  while (text.size () + frame.size () < size)
    text += frame;
  return text + "</tt:VideoAnalytics>" + kClose;
}

GstBuffer *
buffer_of (const std::string & text)
{
  return gst_buffer_new_memdup (text.data (), text.size ());
}

/* A JSON frame of n objects, each with a box, an 8-point outline and a
 * class. */
std::string
json_of (int n)
{
  std::string text = "{\"Source\":\"VideoAnalytics/Channel1\",\"Data\":"
      "{\"Item\":[{\"UtcTime\":\"2024-05-17T09:30:12.345Z\","
      "\"TimestampMono\":\"7285120\",\"Object\":[";
  for (int i = 0; i < n; i++) {
    const double left = (i % 10) * 0.09, top = (i / 10 % 10) * 0.09;
    char piece[256];
    snprintf (piece, sizeof piece, "%s{\"ObjectId\":%d,\"Appearance\":{"
        "\"Shape\":{\"BoundingBox\":{\"Left\":%.4f,\"Top\":%.4f,"
        "\"Right\":%.4f,\"Bottom\":%.4f},\"Polygon\":[", i ? "," : "",
        100 + i, left, top, left + 0.085, top + 0.0775);
    text += piece;
    for (int k = 0; k < 8; k++) {
      snprintf (piece, sizeof piece, "%s{\"X\":%.4f,\"Y\":%.4f}",
          k ? "," : "", left + 0.01 * k, top + 0.005 * k);
      text += piece;
    }
    text += "]},\"Class\":[{\"Type\":{\"Name\":\"Human\","
        "\"Likelihood\":0.9}}]}}";
  }
  return text + "]}]}}";
}

#ifdef BENCH_SCENES
constexpr char kSceneCaps[] = "application/vnd.zodidi.scene, "
    "bounding-box=(boolean)true, polygon=(boolean)true, "
    "velocity=(boolean)false";

/* A scene of n objects with boxes and 8-point outlines, stamped now. */
std::string
scene_of (int n)
{
  roreva::Scene scene;
  GstClock *clock = gst_system_clock_obtain ();
  scene.set_timestamp (gst_clock_get_internal_time (clock));
  gst_object_unref (clock);
  scene.set_fraction (15);
  for (int i = 0; i < n; i++) {
    roreva::Object *object = scene.add_objects ();
    object->set_id (1000 + i);
    roreva::Box *box = object->mutable_box ();
    const int x = (i * 7919) % 50000 - 25000, y = (i * 104729) % 50000 - 25000;
    box->set_x (x);
    box->set_y (y);
    box->set_width (4000);
    box->set_height (3000);
    for (int k = 0; k < 8; k++) {
      roreva::Point *point = object->add_polygon ();
      point->set_x (x + 2000 + static_cast<int> (2000 * cos (k * M_PI / 4)));
      point->set_y (y + 1500 + static_cast<int> (1500 * sin (k * M_PI / 4)));
    }
  }
  return scene.SerializeAsString ();
}
#endif

/* The buffer a converter writes for one input: marked as a well-formed
 * fragment, as the wrapper meets it in a camera's pipeline; nullptr when
 * the converter gave none. */
GstBuffer *
converted (const char *converter, const char *caps, const std::string & input)
{
  GstHarness *harness = gst_harness_new_parse (converter);
  gst_harness_set_src_caps_str (harness, caps);
  gst_harness_set_sink_caps_str (harness,
      "application/x-onvif-metadata-analytics+xml");
  gst_harness_push (harness, buffer_of (input));
  GstBuffer *output = gst_harness_try_pull (harness);
  gst_harness_teardown (harness);
  return output;
}

GstHarness *
harness_for (const char *description, const char *caps)
{
  GstHarness *harness = gst_harness_new_parse (description);
  gst_harness_set_src_caps_str (harness, caps);
  return harness;
}

/* The packets of one document from a payloader, and the caps they carry. */
struct Packets {
  std::vector<GstBuffer *> packets;
  GstCaps *caps = nullptr;

  Packets () = default;
  Packets (const Packets &) = delete;
  Packets & operator= (const Packets &) = delete;
  ~Packets ()
  {
    for (GstBuffer *packet : packets)
      gst_buffer_unref (packet);
    if (caps)
      gst_caps_unref (caps);
  }
};

void
payload (const char *payloader, const std::string & text, Packets * out)
{
  const std::string description = std::string (payloader) + " mtu=" +
      std::to_string (kMtu);
  GstHarness *pay = harness_for (description.c_str (), kStreamCaps);
  gst_harness_push (pay, buffer_of (text));
  /* rtpgstpay sends its caps in the first packets of a stream: take the
   * packets of a second push, as a running stream has them. */
  while (GstBuffer * packet = gst_harness_try_pull (pay))
    gst_buffer_unref (packet);
  GstBuffer *again = buffer_of (text);
  GST_BUFFER_PTS (again) = GST_SECOND;
  gst_harness_push (pay, again);
  while (GstBuffer * packet = gst_harness_try_pull (pay))
    out->packets.push_back (packet);
  out->caps = gst_pad_get_current_caps (pay->sinkpad);
  gst_harness_teardown (pay);
}

/* Measurement support */

struct Median {
  double us = 0;
};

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
      if (run.aggregate_name != "median")
        continue;
      shown.push_back (run);
      medians[run.run_name.function_name].us = run.GetAdjustedCPUTime ();
    }
    ConsoleReporter::ReportRuns (shown);
  }
};

/* The cases */

/* One document through a payloader, its packets dropped. */
void
pay_chain (benchmark::State & state, const char *payloader,
    const std::string & text)
{
  const std::string description = std::string (payloader) + " mtu=" +
      std::to_string (kMtu);
  GstHarness *pay = harness_for (description.c_str (), kStreamCaps);
  GstBuffer *input = buffer_of (text);
  for (auto _:state) {
    if (gst_harness_push (pay, gst_buffer_ref (input)) != GST_FLOW_OK) {
      state.SkipWithError ("payloader refused the document");
      break;
    }
    while (GstBuffer * packet = gst_harness_try_pull (pay))
      gst_buffer_unref (packet);
  }
  gst_buffer_unref (input);
  gst_harness_teardown (pay);
}

/* Writes over more memory than the caches hold, so that every round of a
 * large document finds its packets in memory, not in a cache that holds a
 * small document whole: time per byte then compares the element's work. */
void
evict_caches ()
{
  static std::vector<char> scratch (64 << 20);
  for (size_t i = 0; i < scratch.size (); i += 64)
    scratch[i]++;
  benchmark::DoNotOptimize (scratch.data ());
}

/* The packets of one document through a depayloader, the document dropped.
 * Each round copies the packets and renumbers them so that they continue the
 * sequence;
 * cold, the caches are emptied before each round. */
void
depay_chain (benchmark::State & state, const char *depayloader,
    const char *payloader, const std::string & text, bool cold = false)
{
  Packets packets;
  payload (payloader, text, &packets);
  GstHarness *depay = gst_harness_new_parse (depayloader);
  gst_harness_set_src_caps (depay, gst_caps_ref (packets.caps));
  const guint n = packets.packets.size ();
  guint16 base = 0;
  for (auto _:state) {
    state.PauseTiming ();
    std::vector<GstBuffer *> round;
    for (guint i = 0; i < n; i++) {
      /* One memory of its own per packet, as packets come from a socket. */
      GstMapInfo map;
      gst_buffer_map (packets.packets[i], &map, GST_MAP_READ);
      GstBuffer *packet = gst_buffer_new_memdup (map.data, map.size);
      gst_buffer_unmap (packets.packets[i], &map);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp);
      gst_rtp_buffer_set_seq (&rtp, base + i);
      gst_rtp_buffer_unmap (&rtp);
      round.push_back (packet);
    }
    base += n;
    if (cold)
      evict_caches ();
    state.ResumeTiming ();
    for (GstBuffer *packet : round)
      gst_harness_push (depay, packet);
    GstBuffer *out = gst_harness_try_pull (depay);
    if (!out) {
      state.SkipWithError ("no document");
      break;
    }
    gst_buffer_unref (out);
  }
  gst_harness_teardown (depay);
}

/* One fragment through a transform element in a harness: text, or a buffer
 * a converter wrote when one is given. */
void
transform_chain (benchmark::State & state, const char *element,
    const std::string & text, GstBuffer * written = nullptr)
{
  GstHarness *harness = harness_for (element, kFragmentCaps);
  GstBuffer *input = written ? gst_buffer_ref (written) : buffer_of (text);
  for (auto _:state) {
    gst_harness_push (harness, gst_buffer_ref (input));
    GstBuffer *out = gst_harness_try_pull (harness);
    if (!out) {
      state.SkipWithError ("no output");
      break;
    }
    gst_buffer_unref (out);
  }
  gst_buffer_unref (input);
  gst_harness_teardown (harness);
}

void
print_row (const std::string & name, double us, double floor_us,
    const char *floor_name)
{
  printf ("| %-36s | %12.2f | %-20s | %12.2f | %6.3f |\n", name.c_str (), us,
      floor_name, floor_us, us / floor_us);
}

struct Target {
  std::string name;
  double ratio, bound;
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

  auto add = [] (const std::string & name, auto function, int repetitions) {
    benchmark::RegisterBenchmark (name.c_str (), function)
        ->Repetitions (repetitions)->ReportAggregatesOnly (true)
        ->MinTime (0.05)->Unit (benchmark::kMicrosecond);
  };

  /* The depayloader on large documents; no limit on their size. */
  const int megabytes[] = {1, 2, 4, 8, 16, 32};
  std::map<int, std::string> large;
  for (int mb : megabytes) {
    const std::string & text = large[mb] = document_of_about (mb << 20);
    add ("depay/" + std::to_string (mb) + "MB", [&text] (benchmark::State & s) {
          depay_chain (s, "rtponvifxmldepay max-size=0", "rtponvifxmlpay",
              text, true);}, 5);
    if (mb <= 16)
      add ("gstdepay/" + std::to_string (mb) + "MB",
          [&text] (benchmark::State & s) {
            depay_chain (s, "rtpgstdepay", "rtpgstpay", text, true);}, 5);
  }

  /* The wrapper's check: the wrapper against identity on one fragment. */
  const int objects[] = {1, 10, 100};
  std::map<int, std::string> fragments;
  for (int n : objects) {
    const std::string & text = fragments[n] = fragment (n);
    const std::string name = "wrap/" + std::to_string (n);
    add (name + "/onvifstreamwrap", [&text] (benchmark::State & s) {
          transform_chain (s, "onvifstreamwrap", text);}, 9);
    add (name + "/identity", [&text] (benchmark::State & s) {
          transform_chain (s, "identity", text);}, 9);
  }

  /* The wrapper on the converters' own documents, which carry the mark:
   * against identity on the same buffer. */
  struct Written {
    std::string name;
    GstBuffer *buffer;
  };
  std::vector<Written> written;
  for (int n : {1, 100}) {
    written.push_back ({"json2xml/" + std::to_string (n), converted ("json2xml",
                "application/json", json_of (n))});
#ifdef BENCH_SCENES
    written.push_back ({"vavudizo/" + std::to_string (n), converted
            ("vavudizo", kSceneCaps, scene_of (n))});
#endif
  }
  for (const Written & w : written) {
    if (!w.buffer) {
      fprintf (stderr, "%s wrote no document\n", w.name.c_str ());
      return 1;
    }
    GstBuffer *buffer = w.buffer;
    add ("marked/" + w.name + "/onvifstreamwrap", [buffer]
        (benchmark::State & s) {
          transform_chain (s, "onvifstreamwrap", "", buffer);}, 9);
    add ("marked/" + w.name + "/identity", [buffer] (benchmark::State & s) {
          transform_chain (s, "identity", "", buffer);}, 9);
  }

  /* The RTP elements against GStreamer's generic ones. */
  std::map<int, std::string> documents;
  for (int n : objects) {
    const std::string & text = documents[n] = document (n);
    const std::string name = "rtp/" + std::to_string (n);
    add (name + "/rtponvifxmlpay", [&text] (benchmark::State & s) {
          pay_chain (s, "rtponvifxmlpay", text);}, 9);
    add (name + "/rtpgstpay", [&text] (benchmark::State & s) {
          pay_chain (s, "rtpgstpay", text);}, 9);
    add (name + "/rtponvifxmldepay", [&text] (benchmark::State & s) {
          depay_chain (s, "rtponvifxmldepay", "rtponvifxmlpay", text);}, 9);
    add (name + "/rtpgstdepay", [&text] (benchmark::State & s) {
          depay_chain (s, "rtpgstdepay", "rtpgstpay", text);}, 9);
  }

  Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  auto & m = collector.medians;

  printf ("\nMedians of the CPU time in microseconds (one thread), each "
      "against its floor from\nthe same run. Depayloader: time per MB of a "
      "document (packets of %u bytes in,\none document out, caches emptied "
      "before each), floor its time per MB at 1 MB. Wrapper: per fragment, floor\nidentity on the same "
      "fragment. RTP: per document, floor GStreamer's generic\nelement on "
      "the same document.\n\n", kMtu);
  printf ("| %-36s | %12s | %-20s | %12s | %6s |\n", "case", "µs",
      "floor", "floor µs", "ratio");
  printf ("|%s|%s|%s|%s|%s|\n", "--------------------------------------",
      "--------------", "----------------------", "--------------",
      "--------");
  const double per_mb_1 = m["depay/1MB"].us / 1;
  for (int mb : megabytes) {
    const std::string name = "depay/" + std::to_string (mb) + "MB";
    print_row (name + " per MB", m[name].us / mb, per_mb_1, "per MB at 1 MB");
  }
  for (int mb : megabytes) {
    if (mb > 16)
      continue;
    const std::string size = std::to_string (mb) + "MB";
    print_row ("depay/" + size + " per MB", m["depay/" + size].us / mb,
        m["gstdepay/" + size].us / mb, "rtpgstdepay per MB");
  }
  for (int n : objects) {
    const std::string name = "wrap/" + std::to_string (n);
    const double check = m[name + "/onvifstreamwrap"].us -
        m[name + "/identity"].us;
    print_row (name + " objects (" + std::to_string (fragments[n].size ()) +
        " B)", m[name + "/onvifstreamwrap"].us, m[name + "/identity"].us,
        "identity");
    printf ("| %-36s | %12.2f | %-20s | %12s | %6s |\n",
        ("  check, " + std::to_string (n) + " objects").c_str (), check,
        "(difference)", "", "");
  }
  std::vector<Target> targets;
  for (const Written & w : written) {
    const std::string name = "marked/" + w.name;
    const double ratio = m[name + "/onvifstreamwrap"].us /
        m[name + "/identity"].us;
    print_row ("wrap " + w.name + " objects (" + std::to_string
        (gst_buffer_get_size (w.buffer)) + " B)",
        m[name + "/onvifstreamwrap"].us, m[name + "/identity"].us,
        "identity");
    const std::string converter = w.name.substr (0, w.name.find ('/'));
    const std::string count = w.name.substr (w.name.find ('/') + 1);
    targets.push_back ({"onvifstreamwrap " + converter + " document " + count +
            (count == "1" ? " object" : " objects") + " / identity", ratio,
            2.0});
  }
  for (int n : objects) {
    const std::string name = "rtp/" + std::to_string (n);
    const std::string size = " (" + std::to_string (documents[n].size ()) +
        " B)";
    print_row (name + " pay" + size, m[name + "/rtponvifxmlpay"].us,
        m[name + "/rtpgstpay"].us, "rtpgstpay");
    print_row (name + " depay" + size, m[name + "/rtponvifxmldepay"].us,
        m[name + "/rtpgstdepay"].us, "rtpgstdepay");
  }

  printf ("\n");
  bool missed = false;
  for (const Target & t : targets) {
    const bool held = t.ratio <= t.bound;
    missed = missed || !held;
    printf ("TARGET %s %s: %.2fx (bound %.2fx)\n", held ? "held" : "missed",
        t.name.c_str (), t.ratio, t.bound);
  }

  for (const Written & w : written)
    gst_buffer_unref (w.buffer);
  benchmark::Shutdown ();
  gst_deinit ();
  return missed ? 1 : 0;
}
