/* The JSON converter's chain function, driven through a harness: output
 * buffers and their time stamps, failures, the sample documents. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json2xml.h"
#include "testutil.h"

namespace {

using testutil::GstLogCapture;

// The harness's receiving pad takes this media type, so a push through the fixture succeeds only
// when the element's output caps fit it.
constexpr char kOnvifCaps[] = "application/x-onvif-metadata-analytics+xml";

/* A harness around a new json2xml whose element has a bus of its own, so a
 * test can see that nothing is posted. */
class Json2XmlChain : public ::testing::Test {
protected:
  // A failed ASSERT here leaves bus null, and TearDown checks both pointers for that reason. The
  // harness has started the element by the time the bus is attached, so state-change messages from
  // the start-up do not end up in it and count against the test.
  void SetUp () override
  {
    h = gst_harness_new ("json2xml");
    ASSERT_NE (h, nullptr);
    gst_harness_set_src_caps_str (h, "application/json");
    gst_harness_set_sink_caps_str (h, kOnvifCaps);
    bus = gst_bus_new ();
    gst_element_set_bus (h->element, bus);
  }

  void TearDown () override
  {
    // The check comes first, while the bus is still the element's and h is still valid. The
    // element holds its own reference to the bus, which setting a null bus drops; the unref after
    // it gives up the reference from gst_bus_new. A test may call TearDown itself, provided it
    // then nulls h and bus, since gtest calls it again after the test body.
    if (bus) {
      EXPECT_FALSE (gst_bus_have_pending (bus)) << "a message was posted";
      gst_element_set_bus (h->element, nullptr);
      gst_object_unref (bus);
    }
    if (h)
      gst_harness_teardown (h);
  }

  /* Pushes text as one buffer; released tells whether the element let the
   * buffer go by the time the push returned. */
  GstFlowReturn push (const std::string & text, GstBuffer * buffer = nullptr)
  {
    // text is used only when no buffer is given; tests that bring their own buffer pass "". Either
    // way gst_harness_push takes over the reference, so the caller must not unref the buffer
    // afterwards.
    if (!buffer)
      buffer = gst_buffer_new_memdup (text.data (), text.size ());
    released = false;
    // The weak reference does not keep the buffer alive; its callback runs when the last real
    // reference is dropped. The flag is cleared first, so true after the push can only come from
    // this buffer.
    gst_mini_object_weak_ref (GST_MINI_OBJECT (buffer), on_release, &released);
    return gst_harness_push (h, buffer);
  }

  /* The document of the one buffer that came out, which must be the only
   * one; "" when there is none. */
  std::string pull_document (GstBuffer ** kept = nullptr)
  {
    // try_pull returns at once when nothing is queued, while gst_harness_pull would wait for a
    // buffer. That also makes the second try_pull below a cheap proof that the queue is empty, so
    // earlier outputs must be pulled before calling this method.
    GstBuffer *buffer = gst_harness_try_pull (h);
    if (!buffer) {
      ADD_FAILURE () << "nothing was pushed";
      return "";
    }
    EXPECT_EQ (gst_harness_try_pull (h), nullptr) << "more than one buffer";
    std::string text;
    GstMapInfo map;
    if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
      text.assign (reinterpret_cast<const char *> (map.data), map.size);
      gst_buffer_unmap (buffer, &map);
    }
    // A terminator counted into the buffer's size would show here: the size would be one more than
    // strlen, which stops at the first NUL.
    EXPECT_EQ (text.size (), strlen (text.c_str ())) << "a NUL in the text";
    EXPECT_TRUE (testutil::well_formed_xml (text));
    // With kept set, the caller receives the reference and must unref it; otherwise the buffer is
    // freed here, which can hand its memory back to the element.
    if (kept)
      *kept = buffer;
    else
      gst_buffer_unref (buffer);
    return text;
  }

  static void on_release (gpointer data, GstMiniObject *)
  {
    *static_cast<bool *> (data) = true;
  }

  GstHarness *h = nullptr;
  GstBus *bus = nullptr;
  bool released = false;
};

// The smallest document the tests convert: one item and no objects. TimestampMono is a string of
// microseconds, so "1500" becomes a PTS of 1,500,000 ns.
const char kMinimal[] = R"({"Source":"S","Data":{"Item":[)"
    R"({"UtcTime":"2024-01-01T00:00:00Z","TimestampMono":"1500"}]}})";
const char kMinimalXml[] = "<tt:VideoAnalytics><tt:Frame "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "UtcTime=\"2024-01-01T00:00:00Z\" Source=\"S\"></tt:Frame>"
    "</tt:VideoAnalytics>";

TEST_F (Json2XmlChain, PushesOneBufferStampedWithTheMonotonicTime)
{
  GstBuffer *input = gst_buffer_new_memdup (kMinimal, strlen (kMinimal));
  // These values all differ from what the output should carry (a PTS of 1500 µs and nothing else),
  // so a field copied from the input would be noticed.
  GST_BUFFER_PTS (input) = 5 * GST_SECOND;
  GST_BUFFER_DTS (input) = 4 * GST_SECOND;
  GST_BUFFER_DURATION (input) = GST_SECOND;
  GST_BUFFER_OFFSET (input) = 3;
  // The capture has to exist before the push, because it is the push that writes the log lines
  // examined at the end.
  GstLogCapture log;
  EXPECT_EQ (push ("", input), GST_FLOW_OK);
  EXPECT_TRUE (released);

  GstBuffer *output = nullptr;
  EXPECT_EQ (pull_document (&output), kMinimalXml);
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (gst_buffer_get_size (output), strlen (kMinimalXml));
  /* 1500 µs; nothing of the input buffer is carried over. */
  EXPECT_EQ (GST_BUFFER_PTS (output), 1500 * GST_USECOND);
  EXPECT_EQ (GST_BUFFER_DTS (output), GST_CLOCK_TIME_NONE);
  EXPECT_EQ (GST_BUFFER_DURATION (output), GST_CLOCK_TIME_NONE);
  EXPECT_EQ (GST_BUFFER_OFFSET (output), GST_BUFFER_OFFSET_NONE);
  gst_buffer_unref (output);

  // The checks inside the loop run only for lines that match, so without this flag the test would
  // pass if the element logged nothing at all.
  bool received = false;
  for (const auto & line : log.lines ()) {
    if (line.category != "json2xml" || line.level != GST_LEVEL_LOG)
      continue;
    EXPECT_EQ (line.message, "json2xml received buffer\n");
    EXPECT_EQ (line.function, "gst_json2xml_chain");
    received = true;
  }
  EXPECT_TRUE (received);
  EXPECT_TRUE (log.messages ("json2xml", GST_LEVEL_WARNING).empty ());
}

// A good buffer, a failing one and a good one with a changed property go through the same element.
// The outputs stay queued until the end, so a conversion that disturbed an earlier result or its
// time stamp would be seen.
TEST_F (Json2XmlChain, EachBufferIsConvertedOnItsOwn)
{
  const std::string second = R"({"Source":"T","Data":{"Item":[)"
      R"({"UtcTime":"U","TimestampMono":"7"}]}})";
  EXPECT_EQ (push (kMinimal), GST_FLOW_OK);
  EXPECT_EQ (push ("[]"), GST_FLOW_ERROR);
  /* Properties apply from the next buffer. */
  g_object_set (h->element, "sample-frame", TRUE, nullptr);
  EXPECT_EQ (push (second), GST_FLOW_OK);

  // Three pushes but two outputs: the failed "[]" in the middle adds none. The first output is
  // pulled by hand because pull_document insists on a single queued buffer.
  EXPECT_EQ (gst_harness_buffers_received (h), 2u);
  GstBuffer *first = gst_harness_pull (h);
  EXPECT_EQ (GST_BUFFER_PTS (first), 1500 * GST_USECOND);
  gst_buffer_unref (first);
  GstBuffer *last = nullptr;
  // With sample-frame set, the tt:Frame stands alone, without the tt:VideoAnalytics element around
  // it that kMinimalXml has.
  EXPECT_EQ (pull_document (&last), "<tt:Frame "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\" UtcTime=\"U\" "
      "Source=\"T\"></tt:Frame>");
  ASSERT_NE (last, nullptr);
  EXPECT_EQ (GST_BUFFER_PTS (last), 7 * GST_USECOND);
  gst_buffer_unref (last);
}

/* A document of one item with objects objects, each with a box and a
 * five-point outline. */
std::string
frame_of_objects (int objects)
{
  // The commas are written before every element but the first, so 0 objects gives a valid empty
  // "Object" array.
  std::string text = R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
      R"("TimestampMono":"9","Object":[)";
  for (int i = 0; i < objects; i++) {
    // The modulo binds as tightly as the division and runs first, so object 12 gets 2 / 10.0,
    // written as "0.200000". Coordinates repeat every ten objects while ObjectId keeps counting,
    // which keeps the objects distinguishable.
    const std::string at = std::to_string (i % 10 / 10.0);
    text += std::string (i ? "," : "") + R"({"ObjectId":)" +
        std::to_string (i) + R"(,"Appearance":{"Shape":{"BoundingBox":)"
        R"({"Left":)" + at + R"(,"Top":0.25,"Right":0.75,"Bottom":)" + at +
        R"(},"Polygon":[)";
    for (int k = 0; k < 5; k++)
      text += std::string (k ? "," : "") + R"({"X":)" + at + R"(,"Y":0.)" +
          std::to_string (k) + "}";
    text += "]}}}";
  }
  return text + "]}]}}";
}

/* Each document's memory comes back when downstream frees it and serves a
 * later one, larger or smaller; documents still held downstream stay
 * intact, also once the element is gone. Every document is the one a fresh
 * element writes for its input. */
TEST_F (Json2XmlChain, DocumentMemoryServesTheNextDocuments)
{
  // Large and small documents alternate, so a reused block is sometimes far too big and sometimes
  // too small for the next document. Bytes left over from a longer document, or a block that was
  // not enlarged, would make the text differ from the expected one.
  const int sizes[] = {0, 40, 1, 200, 3, 0, 120, 2};
  std::vector<std::string> expected;
  // The reference texts come from an element that has converted nothing before, so no earlier
  // document's memory can influence them.
  for (int objects : sizes) {
    GstHarness *fresh = gst_harness_new ("json2xml");
    gst_harness_set_src_caps_str (fresh, "application/json");
    const std::string json = frame_of_objects (objects);
    ASSERT_EQ (gst_harness_push (fresh, gst_buffer_new_memdup (json.data (),
                json.size ())), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (fresh);
    GstMapInfo map;
    ASSERT_TRUE (gst_buffer_map (output, &map, GST_MAP_READ));
    expected.emplace_back (reinterpret_cast<const char *> (map.data),
        map.size);
    gst_buffer_unmap (output, &map);
    gst_buffer_unref (output);
    gst_harness_teardown (fresh);
  }

  /* Three rounds: the outputs of the first let go at once, those of the
   * second held in turn, a failed document between them, and those of the
   * last held beyond the element's end. */
  std::vector<GstBuffer *> held;
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < G_N_ELEMENTS (sizes); i++) {
      SCOPED_TRACE (testing::Message () << "round " << round << ", " <<
          sizes[i] << " objects");
      ASSERT_EQ (push (frame_of_objects (sizes[i])), GST_FLOW_OK);
      GstBuffer *output = nullptr;
      EXPECT_EQ (pull_document (&output), expected[i]);
      if (round == 0)
        gst_buffer_unref (output);
      else
        held.push_back (output);
      // In round 1 the oldest output is let go as soon as a fourth is held, so memory returns
      // while three newer documents are still in use. Three outputs are left over when round 2
      // starts, and round 2 adds all eight of its own.
      if (round == 1 && held.size () > 3) {
        gst_buffer_unref (held.front ());
        held.erase (held.begin ());
      }
    }
    EXPECT_EQ (push ("[]"), GST_FLOW_ERROR);
  }
  // The element has to be gone while the buffers are still held, so TearDown is called by hand.
  // Nulling h and bus afterwards turns gtest's own later call into a no-op; without it both would
  // be freed twice.
  TearDown ();
  h = nullptr;
  bus = nullptr;
  for (size_t i = 0; i < held.size (); i++) {
    GstMapInfo map;
    ASSERT_TRUE (gst_buffer_map (held[i], &map, GST_MAP_READ));
    // Counted from the back, because held ends with a whole round while its front is only the tail
    // of one. With 11 held, i = 10 gives index 0 and expected[7]; i = 3 gives index 7 and
    // expected[0]; i = 0 gives 10 % 8 = 2 and expected[5], the third from last of round 1.
    const size_t index = (held.size () - 1 - i) % G_N_ELEMENTS (sizes);
    EXPECT_EQ (std::string (reinterpret_cast<const char *> (map.data),
            map.size), expected[G_N_ELEMENTS (sizes) - 1 - index]);
    gst_buffer_unmap (held[i], &map);
    gst_buffer_unref (held[i]);
  }
}

/* A document's memory that comes back with its buffer serves the next
 * document only when nothing else refers to it: memory that downstream still
 * holds, shares or put into another buffer, or memory that downstream put
 * in place of the document's, keeps its bytes while later documents are
 * written. */
TEST_F (Json2XmlChain, MemoryKeptDownstreamIsNeverWrittenAgain)
{
  // What a case keeps after the output buffer is gone. A case sets memory, or buffer, or neither;
  // when both are null, replacement holds the bytes to watch. bytes_of and the cleanup at the end
  // of the loop depend on this.
  struct Kept {
    GstMemory *memory = nullptr;
    GstBuffer *buffer = nullptr;
    std::string replacement;
  };
  using Keep = void (*) (GstBuffer *, Kept &);
  // Each function gets the output buffer on loan: it may take references or swap the memory, but
  // the buffer itself is released by the loop. The lambdas capture nothing, which is what lets
  // them convert to the plain function pointer Keep.
  const std::pair<const char *, Keep> cases[] = {
    {"a reference", [] (GstBuffer * b, Kept & k) {
        k.memory = gst_memory_ref (gst_buffer_peek_memory (b, 0));}},
    {"a share", [] (GstBuffer * b, Kept & k) {
        // A share is a GstMemory of its own that points into the original and keeps it alive as
        // its parent, so the original is still in use although nobody holds it directly. A size of
        // -1 means everything from the offset on.
        k.memory = gst_memory_share (gst_buffer_peek_memory (b, 0), 0, -1);}},
    {"another buffer", [] (GstBuffer * b, Kept & k) {
        k.buffer = gst_buffer_copy (b);}},
    {"a region", [] (GstBuffer * b, Kept & k) {
        k.buffer = gst_buffer_copy_region (b, GST_BUFFER_COPY_MEMORY, 0,
            gst_buffer_get_size (b));}},
    {"a replacement", [] (GstBuffer * b, Kept & k) {
        // The block is 64 bytes larger than the size the buffer shows, so it would look roomy
        // enough for a later, slightly longer document. It is wrapped without a destroy notify:
        // the string in Kept stays the owner and must outlive the buffer.
        k.replacement.resize (gst_buffer_get_size (b) + 64, 'r');
        gst_buffer_replace_all_memory (b, gst_memory_new_wrapped
            (static_cast<GstMemoryFlags> (0), k.replacement.data (),
                k.replacement.size (), 0, gst_buffer_get_size (b), nullptr,
                nullptr));}},
  };
  const auto bytes_of = [] (const Kept & kept) {
    // The whole string is returned, including the 64 spare bytes outside the buffer's visible
    // size, so a write anywhere in the block changes the result.
    if (!kept.memory && !kept.buffer)
      return kept.replacement;
    GstMapInfo map;
    std::string bytes;
    if (kept.memory ? gst_memory_map (kept.memory, &map, GST_MAP_READ) :
        gst_buffer_map (kept.buffer, &map, GST_MAP_READ)) {
      bytes.assign (reinterpret_cast<const char *> (map.data), map.size);
      if (kept.memory)
        gst_memory_unmap (kept.memory, &map);
      else
        gst_buffer_unmap (kept.buffer, &map);
    }
    return bytes;
  };
  for (const auto & [name, keep] : cases) {
    SCOPED_TRACE (name);
    ASSERT_EQ (push (frame_of_objects (4)), GST_FLOW_OK);
    GstBuffer *output = gst_harness_pull (h);
    ASSERT_NE (output, nullptr);
    Kept kept;
    keep (output, kept);
    // The bytes are recorded before the output is released, since that release is the moment the
    // memory could go back to the element. An empty result is refused because a failed mapping
    // also gives "", and two failures would compare equal.
    const std::string before = bytes_of (kept);
    ASSERT_FALSE (before.empty ());
    gst_buffer_unref (output);
    /* Other documents of about the same size, which fit the same block. */
    for (int objects : {3, 5, 3, 4, 5}) {
      // Sizes just below, at and just above the kept document's four objects, several in a row, so
      // the element has repeated chances to pick up the kept block.
      ASSERT_EQ (push (frame_of_objects (objects)), GST_FLOW_OK);
      pull_document ();
    }
    EXPECT_EQ (bytes_of (kept), before);
    if (kept.memory)
      gst_memory_unref (kept.memory);
    if (kept.buffer)
      gst_buffer_unref (kept.buffer);
  }
}

/* Bytes that are not one JSON object or array: jansson's line, column and
 * text are logged, nothing goes out. */
/* A document over two memories reads as the one text they hold together,
 * and the buffer is released. */
TEST_F (Json2XmlChain, DocumentOverTwoMemories)
{
  // The cut falls in the middle of the JSON text, so neither half can be parsed alone.
  // gst_buffer_append takes over the second buffer, and the count of 2 confirms that the memories
  // were not merged before the push.
  const size_t half = strlen (kMinimal) / 2;
  GstBuffer *buffer = gst_buffer_new_memdup (kMinimal, half);
  gst_buffer_append (buffer, gst_buffer_new_memdup (kMinimal + half,
          strlen (kMinimal) - half));
  ASSERT_EQ (gst_buffer_n_memory (buffer), 2u);
  EXPECT_EQ (push ("", buffer), GST_FLOW_OK);
  EXPECT_TRUE (released);
  EXPECT_EQ (pull_document (), kMinimalXml);
}

TEST_F (Json2XmlChain, UnparsableBuffersFail)
{
  // The inputs are two bare scalars, text after a complete object, an object that breaks off, and
  // an array with its mistake on the second line, so that the logged line number is not always 1.
  for (const char *text : {"\"text\"", "42", "{} x", "{\"Source\":",
          "[1,\n2,,]"}) {
    SCOPED_TRACE (text);
    json_error_t expected;
    // jansson itself, called with flags 0 and the same bytes, supplies the expected position and
    // wording, so the test does not depend on the phrasing of a particular jansson release. It
    // must reject the text, otherwise expected would hold no error to compare with.
    ASSERT_EQ (json_loadb (text, strlen (text), 0, &expected), nullptr);
    gchar *message = g_strdup_printf
        ("Couldn't parse JSON at line %d column %d: %s", expected.line,
        expected.column, expected.text);

    GstLogCapture log;
    EXPECT_EQ (push (text), GST_FLOW_ERROR);
    EXPECT_TRUE (released);
    EXPECT_EQ (gst_harness_try_pull (h), nullptr);
    std::vector<std::string> warnings;
    // Warnings are gathered from every category, not only json2xml, so the comparison below also
    // fails on an additional warning from elsewhere.
    for (const auto & line : log.lines ()) {
      if (line.level != GST_LEVEL_WARNING)
        continue;
      EXPECT_EQ (line.category, "json2xml");
      EXPECT_EQ (line.function, "gst_json2xml_chain");
      warnings.push_back (line.message);
    }
    EXPECT_EQ (warnings, std::vector<std::string> {message});
    g_free (message);
  }
}

/* A buffer without memory, and one whose memory holds no byte. */
TEST_F (Json2XmlChain, EmptyBuffersFail)
{
  for (GstBuffer *buffer : {gst_buffer_new (), gst_buffer_new_allocate
          (nullptr, 0, nullptr)}) {
    GstLogCapture log;
    EXPECT_EQ (push ("", buffer), GST_FLOW_ERROR);
    EXPECT_TRUE (released);
    EXPECT_EQ (gst_harness_try_pull (h), nullptr);
    auto warnings = log.messages ("json2xml", GST_LEVEL_WARNING);
    ASSERT_EQ (warnings.size (), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ (warnings[0].rfind ("Couldn't parse JSON at line ", 0), 0u)
        << warnings[0];
  }
}

TEST_F (Json2XmlChain, ConversionFailuresAreLoggedWithTheirMessage)
{
  // The first row parses as JSON but has no 'Source', so it fails in the conversion and not in the
  // parser. In the second the text is complete up to a negative TimestampMono, which is reported
  // as out of range. Its message is built with strerror at run time because that text belongs to
  // the C library.
  struct {
    std::string json;
    std::string message;
  } rows[] = {
    {"[]", "Missing field 'Source'"},
    {R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"-5"}]}})",
        std::string ("Unable to parse 'TimestampMono': ") + strerror (ERANGE)},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.json);
    GstLogCapture log;
    EXPECT_EQ (push (row.json), GST_FLOW_ERROR);
    EXPECT_TRUE (released);
    EXPECT_EQ (gst_harness_try_pull (h), nullptr);
    EXPECT_EQ (log.messages ("json2xml", GST_LEVEL_WARNING),
        std::vector<std::string> {"Failed to convert json2xml: " +
            row.message});
  }
}

/* An allocator whose memory can never be mapped. */
struct UnmappableAllocator {
  // The parent has to be the first member, as GObject treats a pointer to this struct as a pointer
  // to GstAllocator. The class struct below follows the same rule.
  GstAllocator parent;
};
struct UnmappableAllocatorClass {
  GstAllocatorClass parent_class;
};
G_DEFINE_TYPE (UnmappableAllocator, unmappable_allocator, GST_TYPE_ALLOCATOR)

static void
unmappable_allocator_class_init (UnmappableAllocatorClass * klass)
{
  // Runs when the last reference to a memory goes. It matches the g_new0 that the test allocates
  // its GstMemory with.
  GST_ALLOCATOR_CLASS (klass)->free = [](GstAllocator *, GstMemory * memory) {
    g_free (memory);
  };
}

static void
unmappable_allocator_init (UnmappableAllocator * self)
{
  GstAllocator *allocator = GST_ALLOCATOR (self);
  allocator->mem_type = "unmappable";
  // A null result makes gst_memory_map fail, and with it the mapping of a buffer that contains
  // this memory.
  allocator->mem_map = [](GstMemory *, gsize, GstMapFlags) -> gpointer {
    return nullptr;
  };
  // A mapping that failed must not be undone, so a call that reaches this function fails the test.
  allocator->mem_unmap = [](GstMemory *) {
    ADD_FAILURE () << "unmapped a mapping that never happened";
  };
}

TEST_F (Json2XmlChain, UnmappableBufferFailsWithoutParsing)
{
  GstAllocator *allocator = GST_ALLOCATOR (g_object_new
      (unmappable_allocator_get_type (), nullptr));
  GstMemory *memory = g_new0 (GstMemory, 1);
  // The memory claims 16 bytes, so the buffer is not empty and the mapping is the step that fails.
  // gst_memory_init takes its own reference to the allocator; the test can therefore drop its
  // reference right away, and the allocator lives until the memory is freed.
  gst_memory_init (memory, GstMemoryFlags (0), allocator, nullptr, 16, 0, 0,
      16);
  gst_object_unref (allocator);
  GstBuffer *buffer = gst_buffer_new ();
  gst_buffer_append_memory (buffer, memory);

  GstLogCapture log;
  EXPECT_EQ (push ("", buffer), GST_FLOW_ERROR);
  EXPECT_TRUE (released);
  EXPECT_EQ (gst_harness_try_pull (h), nullptr);
  /* Nothing was parsed: the one warning is about the mapping. */
  EXPECT_EQ (log.messages ("json2xml", GST_LEVEL_WARNING),
      std::vector<std::string> {"could not map input buffer for reading"});
}

// A harness would link the source pad to a pad of its own and the push would succeed. Here the
// element is made by hand and left unlinked, so a document that converts well still meets a push
// that returns GST_FLOW_NOT_LINKED, and the chain function has to hand on that value instead of
// its own OK or ERROR.
TEST (Json2XmlChainPush, ThePushResultIsReturnedUnchanged)
{
  GstElement *element = gst_element_factory_make ("json2xml", nullptr);
  ASSERT_NE (element, nullptr);
  // A new element has a floating reference; sinking it gives the test an ordinary one, which the
  // unref at the end releases.
  gst_object_ref_sink (element);
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  bool released = false;
  GstBuffer *buffer = gst_buffer_new_memdup (kMinimal, strlen (kMinimal));
  gst_mini_object_weak_ref (GST_MINI_OBJECT (buffer),
      [](gpointer data, GstMiniObject *) {
        *static_cast<bool *> (data) = true;
      }, &released);
  /* The source pad is linked to nothing. */
  gst_pad_send_event (sink, gst_event_new_stream_start ("json"));
  // GStreamer expects stream-start and then a segment ahead of the first buffer, which the harness
  // otherwise sends. The order of the two events matters.
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_pad_send_event (sink, gst_event_new_segment (&segment));
  EXPECT_EQ (gst_pad_chain (sink, buffer), GST_FLOW_NOT_LINKED);
  EXPECT_TRUE (released);
  gst_object_unref (sink);
  gst_object_unref (element);
}

/* ---- The sample documents of examples/json ---- */

std::string
read_example (const char *name)
{
  // Binary mode keeps the file's bytes as they are on every platform. A file that cannot be opened
  // leaves the text empty, which is reported as a failure here, and "" is returned.
  std::ifstream file (std::string (EXAMPLES_JSON_DIR) + "/" + name,
      std::ios::binary);
  std::stringstream text;
  text << file.rdbuf ();
  EXPECT_FALSE (text.str ().empty ()) << "cannot read " << name;
  return text.str ();
}

// The expected frame for busy-frame.json, with a POLYGON marker where each object's outline
// belongs; use it through busy_frame, never directly. tt:CenterOfGravity is the middle of the box:
// for object 14, x = (-0.8 + -0.4) / 2 = -0.6 and y = (0.6 + 0.2) / 2 = 0.4. Each
// tt:ClassCandidate is followed by a plain tt:Type with the same likelihood.
const char kBusyFrame[] = "<tt:Frame "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "UtcTime=\"2024-05-17T09:30:12.250Z\" Source=\"VideoAnalytics/Channel1\">"
    "<tt:Object ObjectId=\"12\"><tt:Appearance><tt:Shape>"
    "<tt:BoundingBox left=\"-0.5\" top=\"0\" right=\"0.5\" bottom=\"-1\"/>"
    "<tt:CenterOfGravity x=\"0\" y=\"-0.5\"/>"
    "POLYGON12"
    "</tt:Shape><tt:Class><tt:ClassCandidate><tt:Type>Vehical</tt:Type>"
    "<tt:Likelihood>0.9</tt:Likelihood></tt:ClassCandidate>"
    "<tt:Type Likelihood=\"0.9\">Car</tt:Type><tt:ClassCandidate>"
    "<tt:Type>Other</tt:Type><tt:Likelihood>0.25</tt:Likelihood>"
    "</tt:ClassCandidate><tt:Type Likelihood=\"0.25\">Truck</tt:Type>"
    "</tt:Class><tt:VehicleInfo><tt:Type Likelihood=\"0.8\">Bus</tt:Type>"
    "</tt:VehicleInfo></tt:Appearance></tt:Object>"
    "<tt:Object ObjectId=\"14\"><tt:Appearance><tt:Shape>"
    "<tt:BoundingBox left=\"-0.8\" top=\"0.6\" right=\"-0.4\" bottom=\"0.2\"/>"
    "<tt:CenterOfGravity x=\"-0.6\" y=\"0.4\"/>"
    "POLYGON14"
    "</tt:Shape><tt:Class><tt:ClassCandidate><tt:Type>Human</tt:Type>"
    "<tt:Likelihood>0.75</tt:Likelihood></tt:ClassCandidate>"
    "<tt:Type Likelihood=\"0.75\">Human</tt:Type></tt:Class></tt:Appearance>"
    "</tt:Object>"
    "<tt:Object ObjectId=\"15\"><tt:Appearance><tt:Shape>"
    "<tt:BoundingBox left=\"0.2\" top=\"0.9\" right=\"0.4\" bottom=\"0.6\"/>"
    "<tt:CenterOfGravity x=\"0.3\" y=\"0.75\"/>"
    "POLYGON15"
    "</tt:Shape><tt:Class><tt:ClassCandidate><tt:Type>Face</tt:Type>"
    "<tt:Likelihood>0.6</tt:Likelihood></tt:ClassCandidate>"
    "<tt:Type Likelihood=\"0.6\">HumanFace</tt:Type><tt:ClassCandidate>"
    "<tt:Type>Animal</tt:Type><tt:Likelihood>0.125</tt:Likelihood>"
    "</tt:ClassCandidate><tt:Type Likelihood=\"0.125\">Animal</tt:Type>"
    "</tt:Class></tt:Appearance></tt:Object>"
    "<tt:ObjectTree><tt:Split><tt:from ObjectId=\"3\"/>"
    "<tt:to ObjectId=\"12\"/><tt:to ObjectId=\"15\"/></tt:Split>"
    "<tt:Merge><tt:from ObjectId=\"4\"/><tt:from ObjectId=\"5\"/>"
    "<tt:to ObjectId=\"14\"/></tt:Merge><tt:Delete ObjectId=\"9\"/>"
    "</tt:ObjectTree></tt:Frame>";

/* The busy frame with its polygons, or without them. */
std::string
busy_frame (bool polygons)
{
  const std::pair<const char *, const char *> outlines[] = {
    {"POLYGON12", "<tt:Polygon><tt:Point x=\"0\" y=\"-1\" />"
          "<tt:Point x=\"0.5\" y=\"0\" /><tt:Point x=\"-0.5\" y=\"0\" />"
          "</tt:Polygon>"},
    {"POLYGON14", "<tt:Polygon><tt:Point x=\"-0.8\" y=\"0.2\" />"
          "<tt:Point x=\"-0.4\" y=\"0.2\" /><tt:Point x=\"-0.4\" y=\"0.6\" />"
          "<tt:Point x=\"-0.8\" y=\"0.6\" /></tt:Polygon>"},
    {"POLYGON15", "<tt:Polygon><tt:Point x=\"0.3\" y=\"0.6\" />"
          "<tt:Point x=\"0.4\" y=\"0.9\" /><tt:Point x=\"0.2\" y=\"0.9\" />"
          "</tt:Polygon>"},
  };
  std::string text = kBusyFrame;
  // Each marker occurs once, so the first find is the right one; a marker missing from the text
  // would make replace throw. Without polygons the marker is replaced by nothing, as the whole
  // tt:Polygon element is absent and not merely empty.
  for (const auto & outline : outlines)
    text.replace (text.find (outline.first), strlen (outline.first),
        polygons ? outline.second : "");
  return text;
}

TEST_F (Json2XmlChain, BusyFrameSample)
{
  const std::string json = read_example ("busy-frame.json");
  EXPECT_EQ (push (json), GST_FLOW_OK);
  GstBuffer *output = nullptr;
  const std::string document = pull_document (&output);
  EXPECT_EQ (document, "<tt:VideoAnalytics>" + busy_frame (true) +
      "</tt:VideoAnalytics>");
  ASSERT_NE (output, nullptr);
  // Microseconds times 1000 gives the nanoseconds of a PTS.
  EXPECT_EQ (GST_BUFFER_PTS (output), 7285120250000u * 1000u);
  gst_buffer_unref (output);

  // Both properties change on the running element, and the same JSON is pushed again, so
  // differences between the two documents come from the properties alone.
  g_object_set (h->element, "sample-frame", TRUE, "exclude-polygon", TRUE,
      nullptr);
  EXPECT_EQ (push (json), GST_FLOW_OK);
  const std::string sample = pull_document ();
  EXPECT_EQ (sample, busy_frame (false));

  EXPECT_ONVIF_VALID_OR_SKIP (document);
  EXPECT_ONVIF_VALID_OR_SKIP (sample);
}

TEST_F (Json2XmlChain, SeveralItemsSample)
{
  const std::string json = read_example ("several-items.json");
  for (bool sample_frame : {false, true}) {
    SCOPED_TRACE (sample_frame ? "sample frame" : "enclosed");
    g_object_set (h->element, "sample-frame", gboolean (sample_frame),
        nullptr);
    EXPECT_EQ (push (json), GST_FLOW_OK);
    GstBuffer *output = nullptr;
    const std::string document = pull_document (&output);
    ASSERT_NE (output, nullptr);
    /* The last item's time stamp. */
    EXPECT_EQ (GST_BUFFER_PTS (output), 7285120450000u * 1000u);
    gst_buffer_unref (output);

    size_t frames = 0;
    // The trailing space in the search text limits it to opening tags with attributes, and at + 1
    // moves past the match just counted.
    for (size_t at = document.find ("<tt:Frame "); at != std::string::npos;
        at = document.find ("<tt:Frame ", at + 1))
      frames++;
    EXPECT_EQ (frames, 3u);
    EXPECT_EQ (document.rfind ("<tt:VideoAnalytics>", 0) == 0, !sample_frame);
    // The last item has no objects, only a deletion, and still gets a frame with its own UtcTime
    // and the common Source.
    EXPECT_NE (document.find ("UtcTime=\"2024-05-17T09:30:12.450Z\" "
            "Source=\"VideoAnalytics/Channel1\"><tt:ObjectTree>"
            "<tt:Delete ObjectId=\"21\"/></tt:ObjectTree></tt:Frame>"),
        std::string::npos);
    if (!testutil::onvif_validator ().empty ()) {
      EXPECT_TRUE (testutil::onvif_valid (document));
    }
  }
  if (testutil::onvif_validator ().empty ())
    GTEST_SKIP () << "no ONVIF schema validator here; not validated";
}

}  // namespace

/* ---- class-output ---- */

/* A document of one object whose "Class" member is classes (JSON text);
 * padding, when set, adds a member whose text only looks like an escaped
 * NUL, which sends the document to jansson instead of the fast parser. */
std::string
document_with_classes (const std::string & classes, bool padding = false)
{
  // In a raw string both backslashes reach the JSON, where they mean one escaped backslash
  // followed by the ordinary characters u0000. The member is otherwise not looked at by the tests,
  // so the expected output is the same with and without it.
  return std::string (R"({"Source":"S",)") +
      (padding ? R"("Note":"\\u0000",)" : "") +
      R"("Data":{"Item":[{"UtcTime":"U","TimestampMono":"1","Object":[)"
      R"({"ObjectId":1,"Appearance":{"Class":)" + classes + "}}]}]}}";
}

/* The tt:Class element of a document, "" when there is none. */
std::string
class_of (const std::string & document)
{
  // Takes the first opening and the first closing tag, both included in the result. That is enough
  // for document_with_classes, which writes a single object; for several objects only the first
  // class element would be seen.
  const size_t start = document.find ("<tt:Class>");
  const size_t end = document.find ("</tt:Class>");
  if (start == std::string::npos || end == std::string::npos)
    return "";
  return document.substr (start, end + strlen ("</tt:Class>") - start);
}

// Names are mapped first (Car and Bus to Vehicle, Motorcycle to Bike), then merged, then sorted.
// Car 0.5, Bus 0.8 and Vehicle 0.7 thus leave one Vehicle at 0.8. Entries without a usable
// likelihood follow the others in input order and lose the attribute.
TEST_F (Json2XmlChain, CurrentClassOutputWritesObjectTypesMostLikelyFirst)
{
  struct {
    const char *name, *classes, *expected;
    // How many warnings the row causes. A missing or non-numeric likelihood gives one and the
    // entry stays; an entry without a "Type", or a "Type" without a "Name", gives one and is left
    // out. In neither case does the buffer fail.
    int warnings;
  } rows[] = {
    {"mapped words", R"([{"Type":{"Name":"Car","Likelihood":0.9}},)"
          R"({"Type":{"Name":"Human","Likelihood":0.25}}])",
        "<tt:Type Likelihood=\"0.9\">Vehicle</tt:Type>"
          "<tt:Type Likelihood=\"0.25\">Human</tt:Type>", 0},
    {"most likely first, unmapped keeps its name",
        R"([{"Type":{"Name":"Truck","Likelihood":0.25}},)"
          R"({"Type":{"Name":"HumanFace","Likelihood":0.6}},)"
          R"({"Type":{"Name":"Motorcycle","Likelihood":0.3}},)"
          R"({"Type":{"Name":"Bicycle","Likelihood":0.4}}])",
        "<tt:Type Likelihood=\"0.6\">HumanFace</tt:Type>"
          "<tt:Type Likelihood=\"0.4\">Bicycle</tt:Type>"
          "<tt:Type Likelihood=\"0.3\">Bike</tt:Type>"
          "<tt:Type Likelihood=\"0.25\">Truck</tt:Type>", 0},
    {"one word once, at its highest likelihood",
        R"([{"Type":{"Name":"Car","Likelihood":0.5}},)"
          R"({"Type":{"Name":"Bus","Likelihood":0.8}},)"
          R"({"Type":{"Name":"Vehicle","Likelihood":0.7}}])",
        "<tt:Type Likelihood=\"0.8\">Vehicle</tt:Type>", 0},
    {"ties keep input order", R"([{"Type":{"Name":"Human","Likelihood":0.5}},)"
          R"({"Type":{"Name":"Animal","Likelihood":0.5}}])",
        "<tt:Type Likelihood=\"0.5\">Human</tt:Type>"
          "<tt:Type Likelihood=\"0.5\">Animal</tt:Type>", 0},
    {"no likelihood goes last, escaped",
        R"([{"Type":{"Name":"A&B"}},{"Type":{"Name":"Animal","Likelihood":1}},)"
          R"({"Type":{"Name":"Car","Likelihood":"high"}}])",
        "<tt:Type Likelihood=\"1\">Animal</tt:Type>"
          "<tt:Type>A&amp;B</tt:Type><tt:Type>Vehicle</tt:Type>", 2},
    {"faulty entries left out", R"([{"Kind":1},{"Type":{"Likelihood":1}},)"
          R"({"Type":{"Name":"Fire","Likelihood":0.125}}])",
        "<tt:Type Likelihood=\"0.125\">Fire</tt:Type>", 2},
    {"none", "[]", "", 0},
  };
  g_object_set (h->element, "class-output", JSON2XML_CLASS_OUTPUT_CURRENT,
      nullptr);
  for (const auto & row : rows) {
    // Each row runs once per parser, and both must give the same classes and the same number of
    // warnings.
    for (bool jansson : {false, true}) {
      SCOPED_TRACE (std::string (row.name) + (jansson ? ", jansson" : ""));
      GstLogCapture log;
      EXPECT_EQ (push (document_with_classes (row.classes, jansson)),
          GST_FLOW_OK);
      const std::string document = pull_document ();
      EXPECT_EQ (class_of (document), std::string ("<tt:Class>") +
          row.expected + "</tt:Class>");
      EXPECT_EQ (document.find ("ClassCandidate"), std::string::npos);
      // These warnings are logged in the "default" category, unlike the chain function's own,
      // which use "json2xml".
      EXPECT_EQ (log.messages ("default", GST_LEVEL_WARNING).size (),
          static_cast<size_t> (row.warnings));
    }
  }
}

/* The busy sample in both class outputs: compatible is the default and the
 * bytes of always; current changes the classes alone and is valid by the
 * schema too. */
TEST_F (Json2XmlChain, ClassOutputOfTheBusySample)
{
  const std::string json = read_example ("busy-frame.json");
  // Starts at a value that is not the expected default, so a g_object_get that wrote nothing would
  // be noticed.
  gint class_output = -1;
  g_object_get (h->element, "class-output", &class_output, nullptr);
  EXPECT_EQ (class_output, JSON2XML_CLASS_OUTPUT_COMPATIBLE);
  EXPECT_EQ (push (json), GST_FLOW_OK);
  EXPECT_EQ (pull_document (), "<tt:VideoAnalytics>" + busy_frame (true) +
      "</tt:VideoAnalytics>");

  // Sets the property from its text form, as a pipeline description would, so the name "current"
  // is covered as well as the enum constant used above.
  gst_util_set_object_arg (G_OBJECT (h->element), "class-output", "current");
  EXPECT_EQ (push (json), GST_FLOW_OK);
  const std::string current = pull_document ();
  std::string expected = "<tt:VideoAnalytics>" + busy_frame (true) +
      "</tt:VideoAnalytics>";
  // The edits that turn the compatible text into the current one. Only Car changes its word;
  // HumanFace is listed with itself to show that it stays. No reordering is needed, as each
  // object's types already run from most to least likely, such as 0.9 before 0.25.
  const std::pair<const char *, const char *> classes[] = {
    {"<tt:Type Likelihood=\"0.9\">Car</tt:Type>",
        "<tt:Type Likelihood=\"0.9\">Vehicle</tt:Type>"},
    {"<tt:Type Likelihood=\"0.6\">HumanFace</tt:Type>",
        "<tt:Type Likelihood=\"0.6\">HumanFace</tt:Type>"},
  };
  for (const auto & [before, after] : classes)
    expected.replace (expected.find (before), strlen (before), after);
  // Removes each tt:ClassCandidate with everything inside it, the nested tt:Type and tt:Likelihood
  // included. Every pass deletes one, so the loop ends when find has nothing left.
  for (size_t at; (at = expected.find ("<tt:ClassCandidate>")) !=
      std::string::npos;) {
    const char close[] = "</tt:ClassCandidate>";
    expected.erase (at, expected.find (close, at) + strlen (close) - at);
  }
  EXPECT_EQ (current, expected);
  EXPECT_ONVIF_VALID_OR_SKIP (current);
}
