/* What both converters do alike on their stream, through each real element:
 * their own TIME segment, "timestamp-mode" and "max-errors". */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/converterstream.h"
#include "common/fragmentmeta.h"
#include "test_vavudizo_support.h"
#include "testutil.h"

namespace {

constexpr char kOnvifCaps[] = "application/x-onvif-metadata-analytics+xml";

/* One converter element and how to feed it. */
struct Converter {
  const char *factory;
  const char *caps;
  /* An input buffer whose source time is source_time (a whole number of
   * microseconds, on the system clock's time base). */
  std::function<GstBuffer *(guint64 source_time)> good;
  /* Input buffers that fail, each with the start of its failure's debug
   * text. */
  struct Bad {
    std::function<GstBuffer *()> make;
    const char *debug;
    bool fatal_posts_error;     /* when fatal, a bus ERROR is posted */
  };
  std::vector<Bad> bad;
};

GstBuffer *
json_at (guint64 source_time)
{
  gchar *text = g_strdup_printf (R"({"Source":"S","Data":{"Item":[)"
      R"({"UtcTime":"2024-01-01T00:00:00Z","TimestampMono":"%)"
      G_GUINT64_FORMAT "\"}]}}", source_time / 1000);
  GstBuffer *buffer = gst_buffer_new_memdup (text, strlen (text));
  g_free (text);
  return buffer;
}

GstBuffer *
scene_at (guint64 source_time)
{
  return scenetest::buffer_of (scenetest::scene_at (source_time)
      .SerializeAsString ());
}

const Converter kJson2Xml = {
  "json2xml", "application/json", json_at, {
    {[] {
        return gst_buffer_new_memdup ("[]", 2);
      }, "Failed to convert json2xml: Missing field 'Source'", false},
    {[] {
        return gst_buffer_new_memdup ("{", 1);
      }, "Couldn't parse JSON at line 1 column 1: ", false},
  },
};

const Converter kVavudizo = {
  "vavudizo", scenetest::kSceneCaps, scene_at, {
    {[] {
        return scenetest::buffer_of (scenetest::scene_at (0)
            .SerializeAsString ());
      }, "got scene without a timestamp", true},
    {[] {
        return scenetest::buffer_of ("\xff\xff\xff\xff");
      }, "failed to deserialize scene", false},
  },
};

std::string
name_of (const ::testing::TestParamInfo<Converter> & info)
{
  return info.param.factory;
}

void
PrintTo (const Converter & converter, std::ostream * out)
{
  *out << converter.factory;
}

/* A whole number of microseconds on the system clock's time base. */
guint64
now_us ()
{
  return scenetest::clock_now () / 1000 * 1000;
}

/* A harness around a new element of the converter, with a bus. */
struct ConverterHarness {
  explicit ConverterHarness (const Converter & converter)
  {
    h = gst_harness_new (converter.factory);
    gst_harness_set_src_caps_str (h, converter.caps);
    gst_harness_set_sink_caps_str (h, kOnvifCaps);
    bus = gst_bus_new ();
    gst_element_set_bus (h->element, bus);
  }

  ~ConverterHarness ()
  {
    gst_element_set_bus (h->element, nullptr);
    gst_object_unref (bus);
    gst_harness_teardown (h);
  }

  GstHarness *h;
  GstBus *bus;
};

class ConverterStream : public::testing::TestWithParam<Converter> {
protected:
  ConverterStream () : harness (GetParam ()), h (harness.h) {}

  /* The events that reached downstream since the last call. */
  std::vector<GstEvent *> events ()
  {
    std::vector<GstEvent *> found;
    while (GstEvent * event = gst_harness_try_pull_event (h))
      found.push_back (event);
    return found;
  }

  /* Pushes a good buffer stamped source_time and returns the PTS of its
   * output. */
  GstClockTime pts_for (guint64 source_time)
  {
    EXPECT_EQ (gst_harness_push (h, GetParam ().good (source_time)),
        GST_FLOW_OK);
    GstBuffer *output = gst_harness_try_pull (h);
    if (!output) {
      ADD_FAILURE () << "no output";
      return GST_CLOCK_TIME_NONE;
    }
    GstClockTime pts = GST_BUFFER_PTS (output);
    gst_buffer_unref (output);
    return pts;
  }

  ConverterHarness harness;
  GstHarness *h;
};

const GstSegment *
segment_of (GstEvent * event)
{
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  return segment;
}

/* Every segment that goes out is a TIME segment from 0 at rate 1, whatever
 * upstream's was; it keeps upstream's sequence number, and one goes out
 * again after a flush, before the next buffer. */
TEST_P (ConverterStream, SendsItsOwnTimeSegment)
{
  for (GstEvent *event : events ())
    gst_event_unref (event);     /* stream-start, caps, segment */

  GstSegment bytes;
  gst_segment_init (&bytes, GST_FORMAT_BYTES);
  bytes.start = 1000;
  GstSegment time;
  gst_segment_init (&time, GST_FORMAT_TIME);
  time.start = time.time = 10 * GST_SECOND;
  time.rate = 2.0;
  time.base = 3 * GST_SECOND;

  for (bool flush : {false, true}) {
    for (const GstSegment *upstream : {&bytes, &time}) {
      SCOPED_TRACE (std::string (gst_format_get_name (upstream->format)) +
          (flush ? " after a flush" : ""));
      if (flush) {
        ASSERT_TRUE (gst_harness_push_event (h, gst_event_new_flush_start ()));
        ASSERT_TRUE (gst_harness_push_event (h,
                gst_event_new_flush_stop (TRUE)));
      }
      GstEvent *sent = gst_event_new_segment (upstream);
      const guint32 seqnum = gst_event_get_seqnum (sent);
      ASSERT_TRUE (gst_harness_push_event (h, sent));

      std::vector<GstEvent *> received = events ();
      ASSERT_EQ (received.size (), flush ? 3u : 1u);
      GstEvent *segment = received.back ();
      ASSERT_EQ (GST_EVENT_TYPE (segment), GST_EVENT_SEGMENT);
      EXPECT_EQ (gst_event_get_seqnum (segment), seqnum);
      GstSegment expected;
      gst_segment_init (&expected, GST_FORMAT_TIME);
      EXPECT_TRUE (gst_segment_is_equal (segment_of (segment), &expected));
      for (GstEvent *event : received)
        gst_event_unref (event);
    }
  }

  /* A flush that upstream follows with a buffer alone (GStreamer warns
   * about upstream; the element still sends a segment first). */
  ASSERT_TRUE (gst_harness_push_event (h, gst_event_new_flush_start ()));
  ASSERT_TRUE (gst_harness_push_event (h, gst_event_new_flush_stop (TRUE)));
  {
    testutil::GLibLogCapture upstream_warnings;
    ASSERT_EQ (gst_harness_push (h, GetParam ().good (now_us ())),
        GST_FLOW_OK);
  }
  std::vector<GstEvent *> received = events ();
  ASSERT_EQ (received.size (), 3u);
  EXPECT_EQ (GST_EVENT_TYPE (received[0]), GST_EVENT_FLUSH_START);
  EXPECT_EQ (GST_EVENT_TYPE (received[1]), GST_EVENT_FLUSH_STOP);
  ASSERT_EQ (GST_EVENT_TYPE (received[2]), GST_EVENT_SEGMENT);
  EXPECT_EQ (segment_of (received[2])->format, GST_FORMAT_TIME);
  for (GstEvent *event : received)
    gst_event_unref (event);
  EXPECT_EQ (gst_harness_buffers_in_queue (h), 1u);
}

/* The harness's test clock gives the element a running time we choose. */
TEST_P (ConverterStream, TimestampModes)
{
  GstElement *element = h->element;
  const guint64 hour = 3600 * GST_SECOND;
  gst_element_set_base_time (element, 5 * GST_SECOND);
  ASSERT_TRUE (gst_harness_set_time (h, 5 * GST_SECOND + 7 * GST_SECOND));

  /* By default the PTS is the source time, clock or not. */
  const guint64 source = now_us () + 2 * GST_SECOND;
  EXPECT_EQ (pts_for (source), source);
  gst_util_set_object_arg (G_OBJECT (element), "timestamp-mode",
      "running-time");
  gint mode;
  g_object_get (element, "timestamp-mode", &mode, nullptr);
  EXPECT_EQ (mode, 1);

  /* Running time 7 s, and the source 2 s ahead of the present: 9 s, less
   * the moments between our reading and the element's. */
  GstClockTime pts = pts_for (now_us () + 2 * GST_SECOND);
  EXPECT_LE (pts, 9 * GST_SECOND);
  EXPECT_GT (pts, 9 * GST_SECOND - GST_SECOND / 2);

  /* Before the running time began: clamped at 0. */
  EXPECT_EQ (pts_for (now_us () - hour), 0u);

  /* Without a clock there is no running time. */
  gst_element_set_clock (element, nullptr);
  EXPECT_EQ (pts_for (now_us ()), GST_CLOCK_TIME_NONE);

  g_object_set (element, "timestamp-mode", 0, nullptr);
  EXPECT_EQ (pts_for (source), source);

  /* Arrival: the running time at the push, wherever the source time lies
   * (here 84 days ahead, as the JSON samples' TimestampMono). */
  GstTestClock *clock = gst_harness_get_testclock (h);
  gst_element_set_clock (element, GST_CLOCK (clock));
  gst_object_unref (clock);
  ASSERT_TRUE (gst_harness_set_time (h, 5 * GST_SECOND + 11 * GST_SECOND));
  gst_util_set_object_arg (G_OBJECT (element), "timestamp-mode", "arrival");
  EXPECT_EQ (pts_for (now_us () + 84 * 24 * hour), 11 * GST_SECOND);
  EXPECT_EQ (pts_for (now_us () - hour), 11 * GST_SECOND);
  gst_element_set_clock (element, nullptr);
  EXPECT_EQ (pts_for (now_us ()), GST_CLOCK_TIME_NONE);
}

/* The document's UtcTime rides on the buffer as its capture time: a
 * reference timestamp of caps timestamp/x-unix, which any reader of the
 * text would agree with. */
TEST_P (ConverterStream, StampsTheDocumentsUtcTime)
{
  GstCaps *unix_time = gst_caps_new_empty_simple ("timestamp/x-unix");
  /* Each output released before the next, so that a pool hands the same
   * buffer out again with its metas. */
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (i);
    ASSERT_EQ (gst_harness_push (h, GetParam ().good (now_us () + i *
                GST_SECOND)), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    std::string text (gst_buffer_get_size (output), '\0');
    gst_buffer_extract (output, 0, text.data (), text.size ());
    const std::string::size_type at = text.find ("UtcTime=\"");
    ASSERT_NE (at, std::string::npos) << text;
    const std::string utc = text.substr (at + 9, text.find ('"', at + 9) -
        at - 9);
    GDateTime *time = g_date_time_new_from_iso8601 (utc.c_str (), nullptr);
    ASSERT_NE (time, nullptr) << utc;
    const GstClockTime expected = g_date_time_to_unix (time) * GST_SECOND +
        g_date_time_get_microsecond (time) * GST_USECOND;
    g_date_time_unref (time);

    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (output, unix_time);
    ASSERT_NE (meta, nullptr);
    EXPECT_EQ (meta->timestamp, expected) << utc;
    EXPECT_EQ (meta->duration, GST_CLOCK_TIME_NONE);
    guint stamps = 0;
    gpointer state = nullptr;
    while (gst_buffer_iterate_meta_filtered (output, &state,
            GST_REFERENCE_TIMESTAMP_META_API_TYPE))
      stamps++;
    EXPECT_EQ (stamps, 1u);
    OnvifFragmentKind kind;
    EXPECT_TRUE (onvif_fragment_meta_vouches (output, &kind));
    gst_buffer_unref (output);
  }
  gst_caps_unref (unix_time);
}

/* json2xml's capture time is its last item's UtcTime, as the frame holds
 * it; a text that is no time gives none, and the mark still comes. */
TEST (ConverterStreamJson, StampsTheLastItemsTime)
{
  const GstClockTime may_17_2024 = G_GUINT64_CONSTANT (1715938212) *
      GST_SECOND;                     /* 2024-05-17T09:30:12Z */
  const struct {
    const char *items;
    gboolean sample_frame;
    GstClockTime utc;
    OnvifFragmentKind kind;
  } rows[] = {
    {R"({"UtcTime":"2000-01-01T00:00:00Z","TimestampMono":"1"},)"
          R"({"UtcTime":"2024-05-17T09:30:12Z","TimestampMono":"2"})",
        FALSE, may_17_2024, ONVIF_FRAGMENT_ANALYTICS},
    {R"({"UtcTime":"2024-05-17T09:30:12.5Z","TimestampMono":"1"})", TRUE,
        may_17_2024 + 500 * GST_MSECOND, ONVIF_FRAGMENT_FRAMES},
    {R"({"UtcTime":"yesterday","TimestampMono":"1"})", FALSE,
        GST_CLOCK_TIME_NONE, ONVIF_FRAGMENT_ANALYTICS},
    /* Written escaped as "&#9;": no time either way. */
    {R"({"UtcTime":"2024-05-17T09:30:12Z\t","TimestampMono":"1"})", TRUE,
        GST_CLOCK_TIME_NONE, ONVIF_FRAGMENT_FRAMES},
  };
  GstCaps *unix_time = gst_caps_new_empty_simple ("timestamp/x-unix");
  for (const auto & row : rows) {
    SCOPED_TRACE (row.items);
    GstHarness *h = gst_harness_new ("json2xml");
    gst_harness_set_src_caps_str (h, "application/json");
    g_object_set (h->element, "sample-frame", row.sample_frame, nullptr);
    const std::string text = std::string (R"({"Source":"S","Data":{"Item":[)")
        + row.items + "]}}";
    ASSERT_EQ (gst_harness_push (h, gst_buffer_new_memdup (text.data (),
                text.size ())), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (output, unix_time);
    EXPECT_EQ (meta ? meta->timestamp : GST_CLOCK_TIME_NONE, row.utc);
    OnvifFragmentKind kind;
    ASSERT_TRUE (onvif_fragment_meta_vouches (output, &kind));
    EXPECT_EQ (kind, row.kind);
    gst_buffer_unref (output);
    gst_harness_teardown (h);
  }
  gst_caps_unref (unix_time);
}

/* json2xml's output buffers come back to it from downstream and serve
 * again: each carries the metas of its own document, never its
 * predecessor's, nor what downstream put on it. */
TEST (ConverterStreamJson, RecycledBuffersCarryTheirOwnDocumentsMetas)
{
  const GstClockTime may_17_2024 = G_GUINT64_CONSTANT (1715938212) *
      GST_SECOND;                     /* 2024-05-17T09:30:12Z */
  const struct {
    const char *utc_time;
    gboolean sample_frame;
    GstClockTime utc;
  } rows[] = {
    {"2024-05-17T09:30:12Z", FALSE, may_17_2024},
    {"2024-05-17T09:30:12.5Z", TRUE, may_17_2024 + 500 * GST_MSECOND},
    {"yesterday", FALSE, GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30:13Z", TRUE, may_17_2024 + GST_SECOND},
    {"2024-05-17T09:30:13Z\\t", FALSE, GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30:12Z", FALSE, may_17_2024},
  };
  GstCaps *unix_time = gst_caps_new_empty_simple ("timestamp/x-unix");
  GstCaps *foreign = gst_caps_new_empty_simple ("timestamp/x-ntp");
  GstHarness *h = gst_harness_new ("json2xml");
  gst_harness_set_src_caps_str (h, "application/json");
  GstBuffer *previous = nullptr;
  int recycled = 0;
  for (const auto & row : rows) {
    SCOPED_TRACE (row.utc_time);
    g_object_set (h->element, "sample-frame", row.sample_frame, nullptr);
    const std::string text = std::string (R"({"Source":"S","Data":{"Item":[)")
        + R"({"UtcTime":")" + row.utc_time + R"(","TimestampMono":"1"}]}})";
    ASSERT_EQ (gst_harness_push (h, gst_buffer_new_memdup (text.data (),
                text.size ())), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    recycled += output == previous;
    previous = output;
    EXPECT_FALSE (GST_BUFFER_FLAG_IS_SET (output, GST_BUFFER_FLAG_DISCONT));
    EXPECT_EQ (gst_buffer_get_reference_timestamp_meta (output, foreign),
        nullptr);
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (output, unix_time);
    EXPECT_EQ (meta ? meta->timestamp : GST_CLOCK_TIME_NONE, row.utc);
    OnvifFragmentKind kind;
    ASSERT_TRUE (onvif_fragment_meta_vouches (output, &kind));
    EXPECT_EQ (kind, row.sample_frame ? ONVIF_FRAGMENT_FRAMES :
        ONVIF_FRAGMENT_ANALYTICS);
    guint metas = 0;
    gpointer state = nullptr;
    while (gst_buffer_iterate_meta (output, &state))
      metas++;
    EXPECT_EQ (metas, GST_CLOCK_TIME_IS_VALID (row.utc) ? 2u : 1u);
    /* What downstream does to the buffer stays downstream. */
    gst_buffer_add_reference_timestamp_meta (output, foreign, 1, 1);
    GST_BUFFER_FLAG_SET (output, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_unref (output);
  }
  EXPECT_GT (recycled, 0) << "no buffer came back to serve again";
  gst_harness_teardown (h);
  gst_caps_unref (foreign);
  gst_caps_unref (unix_time);
}

/* Running-time mode's arithmetic where it clamps: a source time as far
 * before the present as the running time is long is the running time's
 * start. */
TEST (ConverterStreamTime, RunningTimeClampsAtItsStart)
{
  const GstClockTime present = 1000 * GST_SECOND;
  const struct {
    GstClockTime running_time, source_time, pts;
  } cases[] = {
    {7, present - 7, 0},              /* exactly at the start */
    {7, present - 6, 1},
    {7, present - 8, 0},              /* just before it */
    {7, present + 5, 12},
    {0, present, 0},
    {0, present - 1, 0},
    {G_MAXUINT64 / 2, present - 1, G_MAXUINT64 / 2 - 1},
    {7, 0, 0},                        /* the clock's own start */
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.running_time);
    SCOPED_TRACE (static_cast<gint64> (c.source_time - present));
    EXPECT_EQ (converter_stream_running_pts (c.running_time, present,
            c.source_time), c.pts);
  }
}

TEST (ConverterStreamTime, ReadsAUtcTime)
{
  const GstClockTime may_17_2024 = G_GUINT64_CONSTANT (1715938212) *
      GST_SECOND;                     /* 2024-05-17T09:30:12Z */
  const struct {
    std::string text;
    GstClockTime utc;
  } cases[] = {
    {"2024-05-17T09:30:12Z", may_17_2024},
    {"2024-05-17T09:30:12.250000Z", may_17_2024 + 250 * GST_MSECOND},
    {"2024-05-17T09:30:12.123456789123Z", may_17_2024 + 123456789},
    {"2024-05-17T11:30:12+02:00", may_17_2024},
    {"2024-05-17T09:30:12", may_17_2024},
    {"1970-01-01T00:00:00Z", 0},
    {"2024-02-29T00:00:00Z", G_GUINT64_CONSTANT (1709164800) * GST_SECOND},
    {"2024-02-28T24:00:00Z", G_GUINT64_CONSTANT (1709164800) * GST_SECOND},
    {"2024-02-28T24:00:00.000Z", G_GUINT64_CONSTANT (1709164800) * GST_SECOND},
    /* No time, or none of 1970 to 2554. */
    {"1969-12-31T23:59:59Z", GST_CLOCK_TIME_NONE},
    {"2023-02-29T00:00:00Z", GST_CLOCK_TIME_NONE},
    {"2024-05-17 09:30:12Z", GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30:12Zjunk", GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30:12&quot;Z", GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30:12.Z", GST_CLOCK_TIME_NONE},
    {"2024-02-28T24:00:00.5Z", GST_CLOCK_TIME_NONE},
    {"1970-01-01T00:00:00+00:01", GST_CLOCK_TIME_NONE},
    {"2024-05-17T09:30", GST_CLOCK_TIME_NONE},
    {"yesterday", GST_CLOCK_TIME_NONE},
    {"9999-12-31T23:59:59Z", GST_CLOCK_TIME_NONE},
    {"", GST_CLOCK_TIME_NONE},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.text);
    EXPECT_EQ (converter_stream_parse_utc_time (c.text.data (),
            c.text.size ()), c.utc);
  }
  /* Read through one cache, forwards and back: texts that share their date
   * and time to the second with the last one read, and texts that follow a
   * failed one, read as without it. */
  ConverterUtcTimeCache cache = { };
  for (int round = 0; round < 2; round++) {
    for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
      const auto & c = cases[round ? G_N_ELEMENTS (cases) - 1 - i : i];
      SCOPED_TRACE (c.text);
      EXPECT_EQ (converter_stream_parse_utc_time_cached (&cache,
              c.text.data (), c.text.size ()), c.utc);
    }
  }
}

/* Buffers pushed in a pattern of good ('g') and bad ('b') ones: what each
 * push returned, the documents that came out, the warnings posted. */
struct ToleranceRow {
  gint max_errors;
  const char *pattern;
  std::vector<GstFlowReturn> returns;
  guint documents, warnings;
};

class ConverterTolerance : public::testing::TestWithParam<Converter> {
};

TEST_P (ConverterTolerance, MaxErrors)
{
  const ToleranceRow rows[] = {
    {-1, "gbg", {GST_FLOW_OK, GST_FLOW_OK, GST_FLOW_OK}, 2, 1},
    {0, "gbg", {GST_FLOW_OK, GST_FLOW_ERROR}, 1, 0},
    /* A good buffer ends the run of failures. */
    {1, "bgbbg", {GST_FLOW_OK, GST_FLOW_OK, GST_FLOW_OK, GST_FLOW_ERROR}, 1,
        2},
    {2, "bbgbb", {GST_FLOW_OK, GST_FLOW_OK, GST_FLOW_OK, GST_FLOW_OK,
            GST_FLOW_OK}, 1, 4},
  };
  for (const auto & bad : GetParam ().bad)
  for (const auto & row : rows) {
    SCOPED_TRACE (std::string (bad.debug) + ": " + row.pattern +
        " with max-errors " + std::to_string (row.max_errors));
    ConverterHarness harness (GetParam ());
    GstHarness *h = harness.h;
    g_object_set (h->element, "max-errors", row.max_errors, nullptr);
    std::vector<GstFlowReturn> returns;
    for (const char *kind = row.pattern; *kind; kind++) {
      GstBuffer *input = *kind == 'g' ? GetParam ().good (now_us ()) :
          bad.make ();
      returns.push_back (gst_harness_push (h, input));
      /* A stream stops at its first error. */
      if (returns.back () != GST_FLOW_OK)
        break;
    }
    EXPECT_EQ (returns, row.returns);
    EXPECT_EQ (gst_harness_buffers_in_queue (h), row.documents);
    while (GstBuffer * output = gst_harness_try_pull (h))
      gst_buffer_unref (output);

    guint warnings = 0, errors = 0;
    while (GstMessage * message = gst_bus_pop (harness.bus)) {
      GError *error = nullptr;
      gchar *debug = nullptr;
      if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning (message, &error, &debug);
        warnings++;
        EXPECT_EQ (error->domain, GST_STREAM_ERROR);
        const std::string text = debug;
        /* GStreamer puts the poster's position before the debug text. */
        EXPECT_EQ (text.substr (text.find ('\n') + 1).rfind (bad.debug, 0), 0u)
            << text;
      } else if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
        errors++;
      }
      g_clear_error (&error);
      g_free (debug);
      gst_message_unref (message);
    }
    EXPECT_EQ (warnings, row.warnings);
    const bool failed = row.returns.back () == GST_FLOW_ERROR;
    EXPECT_EQ (errors, failed && bad.fatal_posts_error ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (, ConverterStream,::testing::Values (kJson2Xml,
        kVavudizo), name_of);
INSTANTIATE_TEST_SUITE_P (, ConverterTolerance,::testing::Values (kJson2Xml,
        kVavudizo), name_of);

/* A live source into each element, into a sink that synchronises: the
 * documents are shown at their PTS, and the PTS follows the mode. */
class LivePipeline : public::testing::TestWithParam<Converter> {
protected:
  struct Shown {
    GstClockTime pts, running_time;
  };

  static void on_handoff (GstElement * sink, GstBuffer * buffer, GstPad *,
      gpointer data)
  {
    auto self = static_cast<LivePipeline *> (data);
    GstClock *clock = gst_element_get_clock (sink);
    GstClockTime now = gst_clock_get_time (clock);
    gst_object_unref (clock);
    std::lock_guard<std::mutex> lock (self->mutex);
    self->shown.push_back ( {GST_BUFFER_PTS (buffer),
            now - gst_element_get_base_time (sink)});
  }

  /* Pushes n good buffers 20 ms apart, each with a source time ahead of the
   * present by ahead, through the element in the given mode, and waits up to
   * 10 s for the end of the stream; the source times go to sources, the
   * pipeline's base time to base_time. */
  void play (const char *mode, guint64 ahead, int n,
      std::vector<guint64> *sources, GstClockTime * base_time)
  {
    const Converter & converter = GetParam ();
    gchar *launch = g_strdup_printf ("appsrc name=in is-live=true "
        "format=bytes caps=\"%s\" ! %s name=%s timestamp-mode=%s ! fakesink "
        "name=out sync=true signal-handoffs=true", converter.caps,
        converter.factory, converter.factory, mode);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch (launch, &error);
    g_free (launch);
    ASSERT_NE (pipeline, nullptr) << error->message;
    /* Stopped and released on every way out. */
    std::unique_ptr<GstElement, void (*)(GstElement *)> stopper (pipeline,
        [](GstElement * bin) {
          gst_element_set_state (bin, GST_STATE_NULL);
          gst_object_unref (bin);
        });
    GstElement *source = gst_bin_get_by_name (GST_BIN (pipeline), "in");
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
    g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), this);
    gst_object_unref (sink);
    gst_object_unref (source);   /* the pipeline keeps both */
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    /* The sink completes its state change with its first buffer; the
     * converter has its clock and base time once it is PLAYING. */
    GstElement *converter_element = gst_bin_get_by_name (GST_BIN (pipeline),
        converter.factory);
    for (int i = 0; i < 500 &&
        GST_STATE (converter_element) != GST_STATE_PLAYING; i++)
      g_usleep (10 * 1000);
    ASSERT_EQ (GST_STATE (converter_element), GST_STATE_PLAYING);
    gst_object_unref (converter_element);
    *base_time = gst_element_get_base_time (pipeline);

    for (int i = 0; i < n; i++) {
      sources->push_back (now_us () + ahead);
      GstFlowReturn pushed;
      g_signal_emit_by_name (source, "push-buffer", converter.good
          (sources->back ()), &pushed);
      EXPECT_EQ (pushed, GST_FLOW_OK);
      g_usleep (20 * 1000);
    }
    GstFlowReturn ended;
    g_signal_emit_by_name (source, "end-of-stream", &ended);

    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
        static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    ASSERT_NE (message, nullptr) << "the documents did not play out";
    EXPECT_EQ (GST_MESSAGE_TYPE (message), GST_MESSAGE_EOS);
    gst_message_unref (message);
  }

  std::mutex mutex;
  std::vector<Shown> shown;
};

TEST_P (LivePipeline, RunningTimeDocumentsPlayOnTheClock)
{
  /* Stamped a little ahead, as a tracker's scenes are when they reach us
   * early: the sink must wait for each. */
  std::vector<guint64> sources;
  GstClockTime base_time = 0;
  ASSERT_NO_FATAL_FAILURE (play ("running-time", 100 * GST_MSECOND, 5,
          &sources, &base_time));

  std::lock_guard<std::mutex> lock (mutex);
  ASSERT_EQ (shown.size (), sources.size ());
  for (size_t i = 0; i < sources.size (); i++) {
    SCOPED_TRACE (i);
    /* The pipeline runs on the system clock: the source time's running time
     * is its distance from the base time. */
    const GstClockTime expected = sources[i] - base_time;
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (shown[i].pts));
    EXPECT_LE (shown[i].pts, expected);
    EXPECT_LT (expected - shown[i].pts, 100 * GST_MSECOND);
    /* Shown once its time came (after the pipeline's latency), and not
     * long after. */
    EXPECT_GE (shown[i].running_time, shown[i].pts);
    EXPECT_LT (shown[i].running_time - shown[i].pts, GST_SECOND);
  }
}

/* Arrival mode with source times 84 days ahead (the JSON samples'
 * TimestampMono lies there): a syncing sink shows each document at once, at
 * the running time it arrived. */
TEST_P (LivePipeline, ArrivalDocumentsPlayAtOnce)
{
  std::vector<guint64> sources;
  GstClockTime base_time = 0;
  ASSERT_NO_FATAL_FAILURE (play ("arrival", 84ull * 24 * 3600 * GST_SECOND,
          3, &sources, &base_time));

  std::lock_guard<std::mutex> lock (mutex);
  ASSERT_EQ (shown.size (), sources.size ());
  for (size_t i = 0; i < shown.size (); i++) {
    SCOPED_TRACE (i);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (shown[i].pts));
    EXPECT_GE (shown[i].running_time, shown[i].pts);
    EXPECT_LT (shown[i].running_time - shown[i].pts, GST_SECOND);
    if (i > 0) {
      EXPECT_GT (shown[i].pts, shown[i - 1].pts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P (, LivePipeline,::testing::Values (kJson2Xml,
        kVavudizo), name_of);

}  // namespace
