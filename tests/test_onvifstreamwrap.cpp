/* The stream wrapper: complete documents around the converters' fragments,
 * without copying them, and the refusal of anything else. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <malloc.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fragmentmeta.h"
#include "demoruns.h"
#include "testutil.h"

namespace {

using testutil::read_file;

// Fragment and document have different caps, and the harnesses are given these on their two sides,
// so a wrapper that passed its input's caps through would not fit.
constexpr char kFragmentCaps[] =
    "application/x-onvif-metadata-analytics+xml, encoding=UTF-8";
constexpr char kStreamCaps[] = "application/x-onvif-metadata";
constexpr char kOpen[] =
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:MetadataStream>";

std::string
buffer_text (GstBuffer * buffer)
{
  // The extraction gathers the bytes of all the buffer's memories, so a document made of several
  // pieces compares as one string.
  std::string text (gst_buffer_get_size (buffer), '\0');
  gst_buffer_extract (buffer, 0, text.data (), text.size ());
  return text;
}


// Each test gets a fresh element in a harness. There is no pipeline around it, so the fixture
// supplies a bus of its own; without one the element's error messages could not be read back.
class StreamWrap : public ::testing::Test {
protected:
  void SetUp () override
  {
    h = gst_harness_new ("onvifstreamwrap");
    ASSERT_NE (h, nullptr);
    gst_harness_set_src_caps_str (h, kFragmentCaps);
    gst_harness_set_sink_caps_str (h, kStreamCaps);
    bus = gst_bus_new ();
    gst_element_set_bus (h->element, bus);
  }

  void TearDown () override
  {
    // The element is detached from the bus before the test's reference to the bus is dropped, and
    // the harness, which owns the element, goes last.
    gst_element_set_bus (h->element, nullptr);
    gst_object_unref (bus);
    gst_harness_teardown (h);
  }

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;
};

TEST_F (StreamWrap, PutsEachFragmentInACompleteDocument)
{
  // This fragment uses the prefix tt without declaring it and depends on the declaration in the
  // document's root. The frames below declare it themselves and need a tt:VideoAnalytics around
  // them as well.
  const std::string analytics =
      "<tt:VideoAnalytics><tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
      "</tt:Frame></tt:VideoAnalytics>";
  const std::string frames =
      "<tt:Frame xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "UtcTime=\"2024-05-17T09:30:12Z\"></tt:Frame>"
      "<tt:Frame xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "UtcTime=\"2024-05-17T09:30:13Z\"></tt:Frame>";
  const struct {
    std::string fragment, document;
  } cases[] = {
    {analytics, kOpen + analytics + kClose},
    {frames, kOpen + ("<tt:VideoAnalytics>" + frames +
              "</tt:VideoAnalytics>") + kClose},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.fragment);
    GstBuffer *input = gst_buffer_new_memdup (c.fragment.data (),
        c.fragment.size ());
    // The times and the flag differ from a new buffer's defaults, and PTS differs from DTS, so a
    // value that is dropped or mixed up shows in the output.
    GST_BUFFER_PTS (input) = 5 * GST_SECOND;
    GST_BUFFER_DTS (input) = 4 * GST_SECOND;
    GST_BUFFER_DURATION (input) = GST_SECOND / 10;
    GST_BUFFER_FLAG_SET (input, GST_BUFFER_FLAG_DISCONT);
    GstMapInfo in_map;
    ASSERT_TRUE (gst_buffer_map (input, &in_map, GST_MAP_READ));
    // The address has to be noted before the push, which gives the input buffer away. It is only
    // compared later, never read through.
    const guint8 *fragment_bytes = in_map.data;
    gst_buffer_unmap (input, &in_map);

    ASSERT_EQ (gst_harness_push (h, input), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (buffer_text (output), c.document);
    EXPECT_EQ (GST_BUFFER_PTS (output), 5 * GST_SECOND);
    EXPECT_EQ (GST_BUFFER_DTS (output), 4 * GST_SECOND);
    EXPECT_EQ (GST_BUFFER_DURATION (output), GST_SECOND / 10);
    EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (output, GST_BUFFER_FLAG_DISCONT));

    /* The fragment is the input's own memory between two others. */
    ASSERT_EQ (gst_buffer_n_memory (output), 3u);
    GstMapInfo out_map;
    GstMemory *middle = gst_buffer_peek_memory (output, 1);
    ASSERT_TRUE (gst_memory_map (middle, &out_map, GST_MAP_READ));
    EXPECT_EQ (out_map.data, fragment_bytes);
    gst_memory_unmap (middle, &out_map);

    EXPECT_TRUE (testutil::namespace_well_formed (c.document));
    gst_buffer_unref (output);
  }

  // The caps are checked for equality, not mere compatibility, so an extra field such as the
  // input's encoding would fail. Both references taken here belong to the test.
  GstCaps *caps = gst_pad_get_current_caps (h->sinkpad);
  ASSERT_NE (caps, nullptr);
  GstCaps *expected = gst_caps_from_string (kStreamCaps);
  EXPECT_TRUE (gst_caps_is_equal (caps, expected));
  gst_caps_unref (expected);
  gst_caps_unref (caps);
  EXPECT_FALSE (gst_bus_have_pending (bus));
}

TEST_F (StreamWrap, RefusesWhatIsNoFragmentWithAnElementError)
{
  // The cases are an empty buffer, an element of another name, unclosed elements, a document that
  // is complete already, and a name that merely begins with tt:Frame.
  const char *refused[] = {
    "",
    "<tt:Object ObjectId=\"1\"></tt:Object>",
    "<tt:VideoAnalytics><tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">",
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "</tt:MetadataStream>",
    "<tt:FrameX></tt:Frame>",
  };
  for (const char *text : refused) {
    SCOPED_TRACE (text);
    // The empty text becomes a buffer without any memory, which is a different input from a memory
    // of some length holding no element.
    GstBuffer *input = *text ? gst_buffer_new_memdup (text, strlen (text))
        : gst_buffer_new ();
    // The push takes the buffer even when it fails, so nothing is freed here. The same harness
    // serves the next case, which shows that a refusal does not stop the element from judging
    // later input.
    EXPECT_EQ (gst_harness_push (h, input), GST_FLOW_ERROR);
    EXPECT_EQ (gst_harness_buffers_in_queue (h), 0u);
    // Popping removes the message, so each case sees its own error and not one left over from the
    // case before.
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    ASSERT_NE (message, nullptr);
    GError *error = nullptr;
    gst_message_parse_error (message, &error, nullptr);
    EXPECT_TRUE (g_error_matches (error, GST_STREAM_ERROR,
            GST_STREAM_ERROR_FORMAT));
    EXPECT_STREQ (error->message,
        "Input is neither a tt:VideoAnalytics nor a tt:Frame fragment.");
    g_error_free (error);
    gst_message_unref (message);
  }
}

/* Fragment forms the schema allows beside the converters' own: each becomes
 * the document of its element, whatever stands around it. */
TEST_F (StreamWrap, TakesEveryFormOfAFragment)
{
  const std::string ns = "http://www.onvif.org/ver10/schema";
  const std::string frame = "<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
      "</tt:Frame>";
  // element is the part of the input expected in the document, and is left empty when that is the
  // whole fragment. It differs where a byte order mark, an XML declaration or outer white space
  // has to go, since a declaration is not allowed inside another element. frames says that a
  // tt:VideoAnalytics is expected around it.
  const struct {
    std::string fragment, element;
    bool frames;
  } cases[] = {
    {"<tt:VideoAnalytics/>", "<tt:VideoAnalytics/>", false},
    {"<tt:VideoAnalytics xmlns:tt=\"" + ns + "\">" + frame +
          "</tt:VideoAnalytics>", "", false},
    {"<tt:VideoAnalytics\n  xmlns:x='urn:x' xmlns:tt=\"" + ns + "\" >" + frame +
          "</tt:VideoAnalytics >", "", false},
    {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tt:VideoAnalytics>" +
          frame + "</tt:VideoAnalytics>\n\n",
        "<tt:VideoAnalytics>" + frame + "</tt:VideoAnalytics>", false},
    {"\xEF\xBB\xBF<?xml version='1.0'?>  <tt:VideoAnalytics/>\r\n",
        "<tt:VideoAnalytics/>", false},
    {"<a:VideoAnalytics xmlns:a=\"" + ns + "\"><a:Frame UtcTime=\"2024-05-"
          "17T09:30:12Z\"/></a:VideoAnalytics>", "", false},
    {"<VideoAnalytics xmlns=\"" + ns + "\"><Frame UtcTime=\"2024-05-17T09:"
          "30:12Z\"/></VideoAnalytics>", "", false},
    {frame + "\n" + frame, "", true},
    {" <tt:Frame UtcTime=\"2024-05-17T09:30:12Z\"/> ",
        "<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\"/>", true},
  };
  std::vector<std::string> documents;
  for (const auto & c : cases) {
    SCOPED_TRACE (c.fragment);
    // White space is dropped only at the ends: the newline between two frames stays, because that
    // case expects its fragment unchanged.
    const std::string element = c.element.empty ()? c.fragment : c.element;
    const std::string expected = c.frames ?
        kOpen + ("<tt:VideoAnalytics>" + element + "</tt:VideoAnalytics>") +
        kClose : kOpen + element + kClose;
    ASSERT_EQ (gst_harness_push (h, gst_buffer_new_memdup (c.fragment.data (),
                c.fragment.size ())), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (buffer_text (output), expected);
    EXPECT_TRUE (testutil::namespace_well_formed (expected));
    documents.push_back (expected);
    gst_buffer_unref (output);
  }
  EXPECT_FALSE (gst_bus_have_pending (bus));
  // Validation against the schema waits until the outputs and the bus have been checked, so those
  // results stand whatever the macro does.
  for (const auto & document : documents)
    EXPECT_ONVIF_VALID_OR_SKIP (document);
}

/* Input that is not one well-formed fragment: each would have made a
 * document that a parser rejects, or a stream of more than one root. */
TEST_F (StreamWrap, RefusesEveryInputThatIsNotOneWellFormedElement)
{
  const std::string open = "<tt:VideoAnalytics>", close =
      "</tt:VideoAnalytics>";
  // The cases fall into groups: broken markup or characters, undeclared or wrongly bound prefixes,
  // doubled or unquoted attributes, document types, unusable XML declarations, and anything beside
  // the one element. Several frames in a row are accepted elsewhere, but two tt:VideoAnalytics, or
  // one followed by a frame, are not.
  const std::string refused[] = {
    open + "<" + close,
    open + "&" + close,
    open + "a & b" + close,
    open + "&nbsp;" + close,
    open + "<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">" + close,
    open + "</tt:Frame>" + close,
    open + "<tt:Frame UtcTime=\"\xFF\xFE\"/>" + close,
    open + std::string ("\0", 1) + close,
    "<!DOCTYPE x [<!ENTITY e \"boom\">]>" + open + "&e;" + close,
    open + "<!DOCTYPE x>" + close,
    open + "<x:Frame/>" + close,
    "<tt:VideoAnalytics tt:a=\"1\" tt:a=\"2\"/>",
    "<tt:VideoAnalytics a=1/>",
    open + close + "</tt:MetadataStream><evil/><tt:MetadataStream>" + open +
        close,
    open + close + "</tt:MetadataStream>",
    open + close + open + close,
    open + close + "<tt:Frame/>",
    "text" + open + close,
    open + close + "text",
    open + close + "<!-- after -->",
    open + close + "<![CDATA[x]]>",
    "<tt:VideoAnalytics xmlns:tt=\"urn:other\"/>",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + open + close,
    "<?xml version=\"1.0\"?><?xml version=\"1.0\"?>" + open + close,
    "<?xml?>" + open + close,
    "   \n",
  };
  for (const auto & text : refused) {
    SCOPED_TRACE (text);
    // The size comes from the string, not from strlen, so the case with a NUL byte is pushed
    // whole.
    EXPECT_EQ (gst_harness_push (h, gst_buffer_new_memdup (text.data (),
                text.size ())), GST_FLOW_ERROR);
    EXPECT_EQ (gst_harness_buffers_in_queue (h), 0u);
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    ASSERT_NE (message, nullptr);
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (message, &error, &debug);
    EXPECT_TRUE (g_error_matches (error, GST_STREAM_ERROR,
            GST_STREAM_ERROR_FORMAT));
    EXPECT_STREQ (error->message,
        "Input is neither a tt:VideoAnalytics nor a tt:Frame fragment.");
    // The message is the same for all the cases, so a debug text is required as well, to hold what
    // differs between them.
    EXPECT_NE (debug, nullptr);
    g_free (debug);
    g_error_free (error);
    gst_message_unref (message);
  }
}

/* A fragment in several memories is read memory by memory, and the document
 * is still made of them. */
TEST_F (StreamWrap, ReadsAFragmentOfSeveralMemories)
{
  // The first cut falls inside the element's name, after "<tt:Video", so looking at the first
  // memory alone cannot identify the element.
  const std::string parts[] = {"<?xml version=\"1.0\"?> <tt:Video",
    "Analytics><tt:Frame UtcTime=\"2024-05-17T09:30:12Z\"/>",
    "</tt:VideoAnalytics>\n"};
  GstBuffer *input = gst_buffer_new ();
  // The memories wrap the strings without copying or freeing them, so parts has to outlive both
  // the input and the output made from it.
  for (const auto & part : parts)
    gst_buffer_append_memory (input, gst_memory_new_wrapped
        (GST_MEMORY_FLAG_READONLY, const_cast<char *> (part.data ()),
            part.size (), 0, part.size (), nullptr, nullptr));
  ASSERT_EQ (gst_harness_push (h, input), GST_FLOW_OK);
  GstBuffer *output = gst_harness_pull (h);
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (buffer_text (output), std::string (kOpen) + "<tt:VideoAnalytics><tt:Frame "
          "UtcTime=\"2024-05-17T09:30:12Z\"/></tt:VideoAnalytics>" + kClose);
  // Five is the opening text, the three input memories and the closing text. The first loses its
  // XML declaration and the last its newline, but neither disappears, and none are merged.
  EXPECT_EQ (gst_buffer_n_memory (output), 5u);
  gst_buffer_unref (output);
}

/* The one output buffer of a pipeline description for one input buffer, as
 * text ("" when there is none). */
std::string
run_once (const std::string & pipeline, const std::string & caps,
    const std::string & input)
{
  // A failed push and a missing output both end as an empty string. The caller notices, because an
  // empty string does not begin with the document's opening tag.
  GstHarness *h = gst_harness_new_parse (pipeline.c_str ());
  gst_harness_set_src_caps_str (h, caps.c_str ());
  gst_harness_set_sink_caps_str (h, kStreamCaps);
  std::string text;
  if (gst_harness_push (h, gst_buffer_new_memdup (input.data (),
              input.size ())) == GST_FLOW_OK) {
    // The pull does not wait: a pipeline that put nothing out gives null at once instead of
    // holding up the test until a timeout.
    if (GstBuffer * output = gst_harness_try_pull (h)) {
      text = buffer_text (output);
      gst_buffer_unref (output);
    }
  }
  gst_harness_teardown (h);
  return text;
}

/* The documents the demo prints, each through the converter and the wrapper
 * in one pipeline, as a camera would run them. */
TEST (StreamWrapDemo, EveryDemoDocumentIsCompleteAndValid)
{
  const auto runs = testutil::demo_runs ();
  /* The wrapper alone, and the camera's whole chain to a client, in packets
   * of 200 bytes so that most documents take several. */
  const char *tails[] = {" ! onvifstreamwrap",
    " ! onvifstreamwrap ! rtponvifxmlpay mtu=200 ! rtponvifxmldepay"};
  std::vector<std::string> documents;
  for (const auto & run : runs) {
    std::string bytes = read_file (run.input);
    ASSERT_FALSE (bytes.empty ()) << run.input;
    for (const char *tail : tails) {
      SCOPED_TRACE (run.pipeline + tail + " on " + run.input);
      std::string document = run_once (run.pipeline + tail, run.caps, bytes);
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ (document.rfind (kOpen, 0), 0u) << document;
      EXPECT_TRUE (testutil::namespace_well_formed (document));
      documents.push_back (document);
    }
  }
  /* The check itself must see what the wrapper mends. */
  EXPECT_FALSE (testutil::namespace_well_formed
      ("<tt:VideoAnalytics></tt:VideoAnalytics>"));
  for (const auto & document : documents)
    EXPECT_ONVIF_VALID_OR_SKIP (document);
}

size_t
heap_in_use ()
{
  // uordblks counts the bytes in use in malloc's arenas and hblkhd those in blocks mapped on their
  // own. Large blocks usually take the second way, so leaving it out could hide just the memory
  // this test looks for.
  const struct mallinfo2 info = mallinfo2 ();
  return info.uordblks + info.hblkhd;
}

/* The check's parser is kept from one fragment to the next, but not the
 * memory a large fragment made it take. (Under a sanitizer's allocator the
 * heap is not malloc's, and the figures say nothing.) */
TEST_F (StreamWrap, GivesBackTheParsersMemoryAfterALargeFragment)
{
  std::string large = "<tt:VideoAnalytics><tt:Frame UtcTime=\"2024-05-17T"
      "09:30:12Z\">";
  // The fragment grows to at least 2 MiB, eight times the 256 KiB allowed below, so keeping even a
  // modest share of it would show. The string is complete before the first measurement and so
  // counts in both.
  while (large.size () < (2u << 20))
    large += "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Class><tt:Type "
        "Likelihood=\"0.5\">Human</tt:Type></tt:Class></tt:Appearance>"
        "</tt:Object>";
  large += "</tt:Frame></tt:VideoAnalytics>";
  const std::string small = "<tt:VideoAnalytics></tt:VideoAnalytics>";
  // A failed ASSERT returns from the lambda only, not from the test. The output is released at
  // once, because it would otherwise keep the fragment's memory in the second figure.
  auto wrap = [this](const std::string & text) {
    ASSERT_EQ (gst_harness_push (h, gst_buffer_new_memdup (text.data (),
                text.size ())), GST_FLOW_OK);
    gst_buffer_unref (gst_harness_pull (h));
  };
  // A small fragment goes first so that what is allocated once, on first use, is already in the
  // starting figure.
  wrap (small);
  // Small differences between the two figures are normal for a heap, so the comparison leaves room
  // and does not ask for equality.
  const size_t before = heap_in_use ();
  wrap (large);
  const size_t after = heap_in_use ();
  EXPECT_LT (after, before + (256u << 10)) << before << " -> " << after;
}

/* The one output buffer of a harness around a converter for one input. */
GstBuffer *
convert_once (const testutil::DemoRun & run)
{
  // The caller owns the returned buffer, which outlives the harness it came from. The result of
  // the push is not looked at here: a failure shows as a null output, which the caller checks.
  GstHarness *h = gst_harness_new_parse (run.pipeline.c_str ());
  gst_harness_set_src_caps_str (h, run.caps.c_str ());
  gst_harness_set_sink_caps_str (h, kFragmentCaps);
  const std::string input = read_file (run.input);
  gst_harness_push (h, gst_buffer_new_memdup (input.data (), input.size ()));
  GstBuffer *output = gst_harness_try_pull (h);
  gst_harness_teardown (h);
  return output;
}

/* The UtcTime of a document's last frame, read with GLib's own parser, in
 * nanoseconds since 1970. */
GstClockTime
last_utc_time (const std::string & text)
{
  // UtcTime=" is nine characters long, so the value starts at at + 9. If at is 10 and the closing
  // quote is at 39, the length is 39 - 10 - 9 = 20, which fits 2024-05-17T09:30:12Z.
  const std::string::size_type at = text.rfind ("UtcTime=\"");
  if (at == std::string::npos)
    return GST_CLOCK_TIME_NONE;
  const std::string utc = text.substr (at + 9, text.find ('"', at + 9) -
      at - 9);
  // No default time zone is given, so a time without Z or an offset is not parsed and ends as no
  // time, instead of being read as local time.
  GDateTime *time = g_date_time_new_from_iso8601 (utc.c_str (), nullptr);
  if (!time)
    return GST_CLOCK_TIME_NONE;
  // The Unix time holds whole seconds only and the fraction is added from the microseconds: half a
  // second is 500000 * 1000 ns.
  GstClockTime ns = g_date_time_to_unix (time) * GST_SECOND +
      g_date_time_get_microsecond (time) * GST_USECOND;
  g_date_time_unref (time);
  return ns;
}

GstClockTime
unix_time_of (GstBuffer * buffer)
{
  GstCaps *unix_time = gst_caps_new_empty_simple ("timestamp/x-unix");
  // A buffer can carry several reference times, told apart by their caps, so the lookup names the
  // Unix clock. The meta belongs to the buffer and is not freed here.
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (buffer, unix_time);
  gst_caps_unref (unix_time);
  return meta ? meta->timestamp : GST_CLOCK_TIME_NONE;
}

/* Every demo document: the converter marks its buffer as a well-formed
 * fragment and stamps it with the document's UtcTime; the wrapper wraps it
 * as it is and keeps the time, and so does every packet of the payloader. */
TEST (StreamWrapDemo, ConvertersMarkTheirFragmentsAndStampTheirUtcTime)
{
  for (const auto & run : testutil::demo_runs ()) {
    SCOPED_TRACE (run.pipeline + " on " + run.input);
    GstBuffer *fragment = convert_once (run);
    ASSERT_NE (fragment, nullptr);
    // The text is copied and the time read from it now, because pushing the fragment into the
    // wrapper gives the buffer away.
    const std::string text = buffer_text (fragment);
    const GstClockTime utc = last_utc_time (text);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (utc)) << text;
    EXPECT_EQ (unix_time_of (fragment), utc);
    OnvifFragmentKind kind;
    ASSERT_TRUE (onvif_fragment_meta_vouches (fragment, &kind));
    // The expected kind is read from the text itself. The space after the name keeps a longer name
    // that starts the same from counting as a frame.
    EXPECT_EQ (kind, text.rfind ("<tt:Frame ", 0) == 0 ?
        ONVIF_FRAGMENT_FRAMES : ONVIF_FRAGMENT_ANALYTICS);

    GstHarness *wrap = gst_harness_new ("onvifstreamwrap");
    gst_harness_set_src_caps_str (wrap, kFragmentCaps);
    gst_harness_set_sink_caps_str (wrap, kStreamCaps);
    ASSERT_EQ (gst_harness_push (wrap, fragment), GST_FLOW_OK);
    GstBuffer *document = gst_harness_pull (wrap);
    // The pulled document holds its own reference, so the wrapper's harness can go before the
    // document is examined.
    gst_harness_teardown (wrap);
    ASSERT_NE (document, nullptr);
    EXPECT_TRUE (testutil::namespace_well_formed (buffer_text (document)));
    EXPECT_EQ (unix_time_of (document), utc);
    /* The document is no fragment: nothing vouches for it downstream. */
    EXPECT_FALSE (onvif_fragment_meta_vouches (document, &kind));

    GstHarness *pay = gst_harness_new_parse ("rtponvifxmlpay mtu=200");
    gst_harness_set_src_caps_str (pay, kStreamCaps);
    ASSERT_EQ (gst_harness_push (pay, document), GST_FLOW_OK);
    guint packets = 0;
    while (GstBuffer * packet = gst_harness_try_pull (pay)) {
      EXPECT_EQ (unix_time_of (packet), utc) << "packet " << packets;
      packets++;
      gst_buffer_unref (packet);
    }
    gst_harness_teardown (pay);
    // Without this, a payloader that sent nothing would pass, since the loop's checks would not
    // have run even once.
    EXPECT_GT (packets, 0u);
  }
}

/* The mark vouches for the bytes a converter wrote, in the memory it wrote
 * them to, and for nothing else: a buffer trusted without a parse, and
 * every way a marked buffer can come to hold other bytes. */
TEST_F (StreamWrap, TrustsTheMarkOnlyForTheBytesItVouchesFor)
{
  const std::string good = "<tt:VideoAnalytics></tt:VideoAnalytics>";
  // The stray < makes this text fail any parse. It therefore shows which way the wrapper went:
  // accepted means the mark was believed, refused means the bytes were read.
  const std::string malformed = "<tt:VideoAnalytics><</tt:VideoAnalytics>";
  auto marked = [](const std::string & text) {
    GstBuffer *buffer = gst_buffer_new_memdup (text.data (), text.size ());
    EXPECT_TRUE (onvif_fragment_meta_mark (buffer, ONVIF_FRAGMENT_ANALYTICS));
    return buffer;
  };
  const struct {
    const char *name;
    // Each buffer is made by a function when its turn comes, because the push consumes it.
    std::function<GstBuffer *()> make;
    bool wrapped;
  } cases[] = {
    /* What only a converter does: the mark is taken at its word. */
    {"marked", [&] { return marked (malformed); }, true},
    {"copied", [&] {
        GstBuffer *original = marked (malformed);
        // The copy has the same bytes as the case before, but the mark must not hold for it, so
        // the text is parsed and refused.
        GstBuffer *copy = gst_buffer_copy (original);
        gst_buffer_unref (original);
        return copy;
      }, false},
    {"its memory replaced", [&] {
        GstBuffer *buffer = marked (good);
        // The new memory is wrapped, not copied, so malformed must outlive the buffer. The mark
        // was set for the good text, and believing it now would let the bad one through.
        gst_buffer_replace_all_memory (buffer, gst_memory_new_wrapped
            (GST_MEMORY_FLAG_READONLY, const_cast<char *> (malformed.data ()),
                malformed.size (), 0, malformed.size (), nullptr, nullptr));
        return buffer;
      }, false},
    {"cut", [&] {
        GstBuffer *buffer = marked (good);
        // Dropping three bytes leaves the closing tag unfinished at "</tt:VideoAnalyti". The
        // memory is still the one that was marked, so noticing this takes more than comparing the
        // memory itself.
        gst_buffer_resize (buffer, 0, good.size () - 3);
        return buffer;
      }, false},
    {"a memory appended", [&] {
        GstBuffer *buffer = marked (good);
        gst_buffer_append_memory (buffer, gst_memory_new_wrapped
            (GST_MEMORY_FLAG_READONLY, const_cast<char *> ("<x>"), 3, 0, 3,
                nullptr, nullptr));
        return buffer;
      }, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    GstFlowReturn result = gst_harness_push (h, c.make ());
    if (c.wrapped) {
      EXPECT_EQ (result, GST_FLOW_OK);
      GstBuffer *output = gst_harness_pull (h);
      // The malformed text comes out unchanged between the tags, which proves that it was not
      // parsed.
      EXPECT_EQ (buffer_text (output), kOpen + malformed + kClose);
      gst_buffer_unref (output);
    } else {
      EXPECT_EQ (result, GST_FLOW_ERROR);
      GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
      EXPECT_NE (message, nullptr);
      if (message)
        gst_message_unref (message);
    }
  }
  /* A buffer that is not writable, or of two memories, takes no mark. */
  GstBuffer *shared = gst_buffer_new_memdup (good.data (), good.size ());
  // A second reference makes the buffer unwritable, since writing needs a count of one. Both
  // references are the test's own, hence the two releases.
  gst_buffer_ref (shared);
  EXPECT_FALSE (onvif_fragment_meta_mark (shared, ONVIF_FRAGMENT_ANALYTICS));
  gst_buffer_unref (shared);
  gst_buffer_unref (shared);
}

}  // namespace
