/* The scene encoder's chain: the bytes handed to the scene library, output
 * memory from downstream, and every way a buffer can fail.
 *
 * A few failures cannot be provoked with real scenes and real memory: the
 * functions below stand in for the scene library's property read, the
 * geometry library's centroid and GStreamer's allocator look-up, and hand on
 * to the real ones unless a test tells them to fail. This executable exports
 * them, so the plug-in's calls reach them first. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "roreva.h"
#include "test_vavudizo_support.h"
#include "testutil.h"
#include "veveza.h"

namespace faults {

// The size passed to each decoder call since the last reset, in call order.
std::vector<size_t> decoded_sizes;
int failing_timestamp_query = 0;        /* 1 for the first, 0 for none */
// Counts while failing_timestamp_query is set and stands still otherwise, so the numbering starts
// with the first query after a test arms the fault.
int timestamp_queries = 0;
bool centroid_fails = false;
bool no_default_allocator = false;

// Runs before and after each test of the fixture, but not between the rows of the failure table,
// which all run inside one test. A row that arms a fault therefore disarms it itself.
void
reset ()
{
  decoded_sizes.clear ();
  failing_timestamp_query = timestamp_queries = 0;
  centroid_fails = no_default_allocator = false;
}

/* The real function: the next definition after ours, or the one in the
 * library that the plug-in loaded for itself. */
template <typename Function>
Function
next (const char *name, const char *library = nullptr)
{
  void *symbol = dlsym (RTLD_NEXT, name);
  if (symbol == nullptr && library != nullptr) {
    void *handle = dlopen (library, RTLD_NOW | RTLD_NOLOAD);
    symbol = handle ? dlsym (handle, name) : nullptr;
  }
  // g_error aborts the process, so callers never get a null function pointer.
  if (symbol == nullptr)
    g_error ("the real %s is not loaded", name);
  return reinterpret_cast<Function> (symbol);
}

}  // namespace faults

extern "C" roreva_scene *
roreva_deserialize_protobuf (const void *data, size_t size)
{
  static auto real = faults::next<decltype (&roreva_deserialize_protobuf)>
      ("roreva_deserialize_protobuf", "libroreva.so.1");
  // Recorded before the real call, so buffers that fail to decode are counted too.
  faults::decoded_sizes.push_back (size);
  return real (data, size);
}

extern "C" int
roreva_get_prop (const roreva_scene * scene, int id, const void **out)
{
  static auto real = faults::next<decltype (&roreva_get_prop)>
      ("roreva_get_prop", "libroreva.so.1");
  // The order of the conditions matters: the counter moves only for timestamp queries and only
  // with a fault armed. With failing_timestamp_query at 2, the first query makes the counter 1 and
  // passes through, the second makes it 2 and fails, and the third makes it 3 and passes again.
  if (id == ROREVA_PROP_TIMESTAMP && faults::failing_timestamp_query != 0
      && ++faults::timestamp_queries == faults::failing_timestamp_query) {
    *out = nullptr;
    return -1;
  }
  return real (scene, id, out);
}

extern "C" int
tv_centroid_p (tv_point * centroid, const tv_point * points, int n)
{
  static auto real = faults::next<decltype (&tv_centroid_p)>
      ("tv_centroid_p", "libveveza.so.1");
  // The failing case returns 1 and leaves the centroid unwritten.
  return faults::centroid_fails ? 1 : real (centroid, points, n);
}

extern "C" GstAllocator *
gst_allocator_find (const gchar * name)
{
  static auto real = faults::next<decltype (&gst_allocator_find)>
      ("gst_allocator_find");
  // Just the look-up with a null name, which asks for the default allocator, can be made to fail;
  // look-ups by name still reach GStreamer.
  return name == nullptr && faults::no_default_allocator ? nullptr :
      real (name);
}

namespace {

using scenetest::add_object;
using scenetest::AllocatorMode;
using scenetest::SceneHarness;

// Clears the faults on both sides of a test, since they are globals and a failed assertion can
// leave a test before it disarms its own.
class VavudizoChain : public::testing::Test {
protected:
  void SetUp () override
  {
    faults::reset ();
  }
  void TearDown () override
  {
    faults::reset ();
  }
};

// One object with a three-point outline and one event of type 0 for id 9, which shows up in the
// document as the Delete element. The timestamp is read from the clock on each call, so two calls
// need not give the same bytes.
roreva::Scene
good_scene ()
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  add_object (scene, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  scenetest::add_event (scene, 0, 9);
  return scene;
}

/* Counts the allocation queries that leave the element's source pad. */
class AllocationQueries {
public:
  explicit AllocationQueries (GstElement * element)
  {
    pad_ = gst_element_get_static_pad (element, "src");
    // The probe does not block and its callback returns OK, so queries travel on downstream as if
    // it were not there.
    gst_pad_add_probe (pad_, static_cast<GstPadProbeType>
        (GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
        count, &count_, NULL);
  }
  ~AllocationQueries ()
  {
    gst_object_unref (pad_);
  }
  int made () const
  {
    return count_;
  }

private:
  static GstPadProbeReturn count (GstPad *, GstPadProbeInfo * info,
      gpointer data)
  {
    // Other downstream queries pass this probe as well; the type check keeps them out of the
    // count.
    if (GST_QUERY_TYPE (GST_PAD_PROBE_INFO_QUERY (info)) == GST_QUERY_ALLOCATION)
      ++*static_cast<int *> (data);
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
  int count_ = 0;
};

// Looks at the first memory block and returns a borrowed pointer: the caller must not unref it and
// needs the buffer alive while using it.
GstAllocator *
allocator_of (GstBuffer * buffer)
{
  return gst_buffer_peek_memory (buffer, 0)->allocator;
}

TEST_F (VavudizoChain, DecoderGetsTheMappedBytesAndTheirSize)
{
  SceneHarness h;
  const std::string bytes = good_scene ().SerializeAsString ();
  // Makes sure that the split after five bytes leaves two pieces with content.
  ASSERT_GT (bytes.size (), 12u);
  /* Two memory blocks: the decoder sees them as one run of bytes. */
  GstBuffer *input = scenetest::buffer_of (bytes.substr (0, 5));
  // gst_buffer_append takes ownership of the second buffer, so there is nothing to unref here.
  gst_buffer_append (input, scenetest::buffer_of (bytes.substr (5)));
  ASSERT_EQ (gst_buffer_n_memory (input), 2u);

  ASSERT_EQ (h.push_buffer (input), GST_FLOW_OK);
  // The list must hold exactly one entry with the full size: a call per memory block would give
  // two, the first of them 5.
  EXPECT_EQ (faults::decoded_sizes, std::vector<size_t> {bytes.size ()});
  const std::string document = h.pull_text ();
  EXPECT_NE (document.find ("<tt:Delete ObjectId=\"9\" />"), std::string::npos)
      << document;
}

TEST_F (VavudizoChain, ProposedAllocatorServesEveryBufferAndIsAskedForOnce)
{
  SceneHarness h;
  // Attached before the first push, so that the query made for the first buffer is counted.
  AllocationQueries queries (h.element);
  GstAllocator *proposed = scenetest::test_allocator_new (AllocatorMode::kWorks);
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  // A prefix of 4 must appear as memory offset 4. With the padding of 8, a document of 1000 bytes
  // needs a maxsize of at least 4 + 1000 + 8 = 1012.
  params.prefix = 4;
  params.padding = 8;
  // The harness takes over the reference it is given. The extra one keeps the allocator valid for
  // the comparisons below and is released at the end of the test.
  gst_harness_set_propose_allocator (h.harness,
      GST_ALLOCATOR (gst_object_ref (proposed)), &params);

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (i);
    // The second round shows reuse from one buffer to the next, the third shows it across a drop
    // to READY and back.
    if (i == 2) {
      /* State changes keep the allocator. */
      gst_element_set_state (h.element, GST_STATE_READY);
      gst_element_set_state (h.element, GST_STATE_PLAYING);
    }
    ASSERT_EQ (h.push (good_scene ()), GST_FLOW_OK);
    GstBuffer *output = h.pull ();
    ASSERT_NE (output, nullptr);
    GstMemory *memory = gst_buffer_peek_memory (output, 0);
    EXPECT_EQ (memory->allocator, proposed);
    /* The proposed parameters came along. */
    EXPECT_EQ (memory->offset, 4u);
    /* Written into memory of the measured size and cut to the document:
     * at least the proposed padding follows it. */
    EXPECT_GE (memory->maxsize, memory->offset + memory->size + 8);
    // Equal sizes show that the document sits in this one block, with no other memory in the
    // buffer.
    EXPECT_EQ (gst_buffer_get_size (output), memory->size);
    gst_buffer_unref (output);
  }
  // Three buffers and a state change, yet a single query.
  EXPECT_EQ (queries.made (), 1);
  gst_object_unref (proposed);
}

TEST_F (VavudizoChain, WithoutAProposalTheDefaultAllocatorIsKeptForGood)
{
  SceneHarness h;
  AllocationQueries queries (h.element);
  GstAllocator *default_allocator = gst_allocator_find (NULL);

  ASSERT_EQ (h.push (good_scene ()), GST_FLOW_OK);
  GstBuffer *output = h.pull ();
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (allocator_of (output), default_allocator);
  gst_buffer_unref (output);

  /* A downstream that would now answer is not asked. */
  gst_harness_set_propose_allocator (h.harness,
      scenetest::test_allocator_new (AllocatorMode::kWorks), NULL);
  // Had the element asked again, it would now get the test allocator and the comparison below
  // would fail.
  ASSERT_EQ (h.push (good_scene ()), GST_FLOW_OK);
  output = h.pull ();
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (allocator_of (output), default_allocator);
  gst_buffer_unref (output);
  EXPECT_EQ (queries.made (), 1);
  gst_object_unref (default_allocator);
}

TEST_F (VavudizoChain, FailedAllocatorSearchIsMadeAgainForTheNextBuffer)
{
  SceneHarness h;
  AllocationQueries queries (h.element);
  // No proposal is set on the harness, so with the default look-up failing too the search has
  // nothing to return.
  faults::no_default_allocator = true;
  EXPECT_EQ (h.push (good_scene ()), GST_FLOW_ERROR);
  EXPECT_EQ (h.outputs (), 0u);

  faults::no_default_allocator = false;
  EXPECT_EQ (h.push (good_scene ()), GST_FLOW_OK);
  EXPECT_EQ (h.outputs (), 1u);
  // One query per attempt: the failed search was not remembered, and the second began again with
  // downstream.
  EXPECT_EQ (queries.made (), 2);
}

/* Failures */

struct LogLine {
  GstDebugLevel level;
  const char *text;
  bool from_element;            /* the element is the line's object */
};

// Turns expected lines into the same strings that warnings_and_errors makes from the captured
// ones. Comparing whole vectors checks text, order and number at once, and a mismatch prints
// readably. The two functions must keep the same format.
std::vector<std::string>
rendered (const std::vector<LogLine> & lines)
{
  std::vector<std::string> out;
  for (const auto & line : lines)
    out.push_back (std::string (gst_debug_level_get_name (line.level)) +
        (line.from_element ? " [element] " : " ") + line.text);
  return out;
}

/* The element's WARNING and ERROR lines, rendered as above. */
std::vector<std::string>
warnings_and_errors (const testutil::GstLogCapture & log, GstElement * element)
{
  std::vector<std::string> out;
  for (const auto & line : log.lines ()) {
    // GStreamer's levels grow with verbosity, ERROR being 1 and WARNING 2, so a larger value is a
    // less severe line and is left out.
    if (line.category != "vavudizo" || line.level > GST_LEVEL_WARNING)
      continue;
    out.push_back (std::string (gst_debug_level_get_name (line.level)) +
        (line.object == G_OBJECT (element) ? " [element] " : " ") +
        line.message);
  }
  return out;
}

// The error message expected on the bus. A row without one expects the bus to stay empty.
struct BusRow {
  GstStreamError code;
  const char *text;             /* null: GStreamer's own text for the code */
  const char *debug;            /* null: no debug text */
  const char *function;         /* the function that posts it */
};

// One way to fail: run provokes it on a fresh harness and returns the flow return of the push, and
// the other fields say what must be seen afterwards.
struct FailureRow {
  const char *name;
  std::function<GstFlowReturn (SceneHarness &)> run;
  GstFlowReturn returned;
  std::vector<LogLine> log;
  std::optional<BusRow> bus;
  bool recovers;                /* the next good scene gives its document */
};

// With a value, the timestamp is set to exactly that, 0 included; with nullopt the field is absent
// from the message.
GstFlowReturn
push_scene_without_timestamp (SceneHarness & h, std::optional<guint64> stamp)
{
  roreva::Scene scene = good_scene ();
  if (stamp)
    scene.set_timestamp (*stamp);
  else
    scene.clear_timestamp ();
  return h.push (scene);
}

// The element keeps the allocator it was offered, so a failing one goes on failing for later
// buffers. Rows that use this have recovers set to false.
GstFlowReturn
push_with_proposed (SceneHarness & h, AllocatorMode mode)
{
  gst_harness_set_propose_allocator (h.harness,
      scenetest::test_allocator_new (mode), NULL);
  return h.push (good_scene ());
}

// The lines run from the place of the fault outwards, as each caller logs in turn. A missing
// timestamp and a timestamp of 0 share them.
const LogLine kNoTimestamp[] = {
  {GST_LEVEL_WARNING, "error: got scene without a timestamp", true},
  {GST_LEVEL_ERROR, "failed to get utc time", true},
  {GST_LEVEL_ERROR, "failed to build xml", true},
};

// Just the first line depends on the fault; the two after it come from the callers and are the
// same for every object error.
std::vector<LogLine>
object_failure (const char *debug)
{
  return { {GST_LEVEL_WARNING, debug, true},
    {GST_LEVEL_ERROR, "failed to append objects to scene", true},
    {GST_LEVEL_ERROR, "failed to build xml", true}};
}

// Built once, on the first call. The lambdas capture nothing and work on the harness passed to
// them, so a row's effect lasts no longer than its harness, apart from the fault globals.
const std::vector<FailureRow> &
failure_rows ()
{
  static const std::vector<FailureRow> rows = {
    {"input buffer not mappable", [](SceneHarness & h) {
        GstAllocator *allocator =
            scenetest::test_allocator_new (AllocatorMode::kMapFails);
        // The allocation itself succeeds; it is the later mapping that this allocator refuses.
        GstBuffer *input = gst_buffer_new_allocate (allocator, 16, NULL);
        gst_object_unref (allocator);
        return h.push_buffer (input);
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "could not map input buffer for reading", false}},
      std::nullopt, true},
    {"bytes that are no scene", [](SceneHarness & h) {
        // In each of these bytes the top bit is set, which in protobuf means that the number
        // continues, so the first field tag never ends.
        return h.push_bytes ("\xff\xff\xff\xff");
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "failed to deserialize scene", false}},
      std::nullopt, true},
    {"scene cut short", [](SceneHarness & h) {
        std::string bytes = good_scene ().SerializeAsString ();
        // One byte short, the message ends inside its last field.
        return h.push_bytes (bytes.substr (0, bytes.size () - 1));
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "failed to deserialize scene", false}},
      std::nullopt, true},
    {"one byte", [](SceneHarness & h) {
        // A complete tag, field 1 as a varint, with no value after it.
        return h.push_bytes ("\x08");
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "failed to deserialize scene", false}},
      std::nullopt, true},
    {"length beyond the buffer", [](SceneHarness & h) {
        /* An object said to be 2^31 - 1 bytes long, in six bytes. */
        return h.push_bytes ("\x1a\xff\xff\xff\xff\x07");
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "failed to deserialize scene", false}},
      std::nullopt, true},
    {"coordinate beyond 16 bits", [](SceneHarness & h) {
        roreva::Scene scene = good_scene ();
        // 32768 is one more than a signed 16-bit number can hold. The protobuf field accepts it,
        // so the refusal comes from the scene library while decoding.
        scene.mutable_objects (0)->mutable_box ()->set_width (32768);
        return h.push (scene);
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "failed to deserialize scene", false}},
      std::nullopt, true},
    {"no timestamp", [](SceneHarness & h) {
        return push_scene_without_timestamp (h, std::nullopt);
      }, GST_FLOW_ERROR,
      std::vector<LogLine> (std::begin (kNoTimestamp), std::end (kNoTimestamp)),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr,
          "got scene without a timestamp", "gst_vavudizo_get_utc_time"}, true},
    {"timestamp 0", [](SceneHarness & h) {
        return push_scene_without_timestamp (h, 0);
      }, GST_FLOW_ERROR,
      std::vector<LogLine> (std::begin (kNoTimestamp), std::end (kNoTimestamp)),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr,
          "got scene without a timestamp", "gst_vavudizo_get_utc_time"}, true},
    {"no fraction", [](SceneHarness & h) {
        roreva::Scene scene = good_scene ();
        scene.clear_fraction ();
        return h.push (scene);
      }, GST_FLOW_ERROR, object_failure ("error: got scene without a fraction"),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr,
          "got scene without a fraction", "gst_vavudizo_append_objects"}, true},
    {"third object without a box", [](SceneHarness & h) {
        roreva::Scene scene = good_scene ();
        // Objects 7 and 8 are in order and 9 has nothing but an id, so the error strikes after two
        // objects were handled and still no output may appear.
        add_object (scene, 8, 0, 0, 1, 1);
        scene.add_objects ()->set_id (9);
        return h.push (scene);
      }, GST_FLOW_ERROR, object_failure ("error: got scene without a box"),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr, "got scene without a box",
          "gst_vavudizo_append_objects"}, true},
    {"object without a polygon", [](SceneHarness & h) {
        // An outline is required in this mode alone: object 8 lacks one in the row above too,
        // where the complaint is about object 9's box.
        h.set ("polygon", TRUE, NULL);
        roreva::Scene scene = good_scene ();
        add_object (scene, 8, 0, 0, 1, 1);
        return h.push (scene);
      }, GST_FLOW_ERROR, object_failure ("error: got scene without a polygon"),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr,
          "got scene without a polygon", "gst_vavudizo_append_objects"}, true},
    {"centroid not computed", [](SceneHarness & h) {
        h.set ("polygon", TRUE, NULL);
        faults::centroid_fails = true;
        GstFlowReturn result = h.push (good_scene ());
        // Cleared at once, because the recovery push in the same test needs a working centroid.
        faults::centroid_fails = false;
        return result;
      }, GST_FLOW_ERROR,
      object_failure ("error: failed to compute polygon centroid"),
      BusRow {GST_STREAM_ERROR_WRONG_TYPE, nullptr,
          "failed to compute polygon centroid", "gst_vavudizo_append_objects"},
      true},
    {"no allocator", [](SceneHarness & h) {
        faults::no_default_allocator = true;
        GstFlowReturn result = h.push (good_scene ());
        faults::no_default_allocator = false;
        return result;
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_WARNING, "error: Can not find allocator for output buffers.",
              true},
          {GST_LEVEL_WARNING, "chain function had error code: -5", false}},
      BusRow {GST_STREAM_ERROR_ENCODE,
          "Can not find allocator for output buffers.", nullptr,
          "gst_vavudizo_fetch_allocator"}, true},
    {"output buffer not allocated", [](SceneHarness & h) {
        return push_with_proposed (h, AllocatorMode::kAllocFails);
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_WARNING, "chain function could not allocate output buffer.",
              false}}, std::nullopt, false},
    {"output buffer not mappable", [](SceneHarness & h) {
        return push_with_proposed (h, AllocatorMode::kMapFails);
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "could not map output buffer for writing", false}},
      std::nullopt, false},
    {"second timestamp query fails", [](SceneHarness & h) {
        // The first timestamp query must succeed, or the scene would be reported as one without a
        // timestamp. The query counter is not cleared afterwards, so another row using this fault
        // would have to set timestamp_queries back to 0 first.
        faults::failing_timestamp_query = 2;
        GstFlowReturn result = h.push (good_scene ());
        faults::failing_timestamp_query = 0;
        return result;
      }, GST_FLOW_ERROR,
      { {GST_LEVEL_ERROR, "Failed get property time from scene.", false}},
      std::nullopt, true},
    {"downstream flushing", [](SceneHarness & h) {
        // An inactive pad refuses buffers as flushing, and the -2 in the log line is the number of
        // GST_FLOW_FLUSHING.
        gst_pad_set_active (h.harness->sinkpad, FALSE);
        return h.push (good_scene ());
      }, GST_FLOW_FLUSHING,
      { {GST_LEVEL_ERROR, "could not send buffer on src pad: -2", false}},
      std::nullopt, false},
    {"downstream not linked", [](SceneHarness & h) {
        GstPad *srcpad = gst_element_get_static_pad (h.element, "src");
        // The harness stays unlinked, so later pushes would fail alike and the row does not
        // recover.
        gst_pad_unlink (srcpad, h.harness->sinkpad);
        gst_object_unref (srcpad);
        return h.push (good_scene ());
      }, GST_FLOW_NOT_LINKED,
      { {GST_LEVEL_ERROR, "could not send buffer on src pad: -1", false}},
      std::nullopt, false},
  };
  return rows;
}

TEST_F (VavudizoChain, EveryFailureIsReportedAndPushesNothing)
{
  for (const auto & row : failure_rows ()) {
    SCOPED_TRACE (row.name);
    // A new element per row, so that properties, a kept allocator or a broken link do not reach
    // the next one.
    SceneHarness h;
    // Starts after the harness is set up, so lines logged during setup do not count.
    testutil::GstLogCapture log;
    EXPECT_EQ (row.run (h), row.returned);
    EXPECT_EQ (h.outputs (), 0u);
    // An additional warning or error fails the row just as a missing one does.
    EXPECT_EQ (warnings_and_errors (log, h.element), rendered (row.log));

    scenetest::BusError error = h.pop_error ();
    EXPECT_EQ (error.posted, row.bus.has_value ());
    // A mismatch was already reported above; the test here keeps the code from reading an absent
    // expectation.
    if (error.posted && row.bus) {
      EXPECT_EQ (error.domain, GST_STREAM_ERROR);
      EXPECT_EQ (error.code, row.bus->code);
      // The returned string is newly allocated, hence the g_free below.
      gchar *standard = gst_error_get_message (GST_STREAM_ERROR, row.bus->code);
      EXPECT_EQ (error.text, row.bus->text ? row.bus->text : standard);
      g_free (standard);
      /* GStreamer puts the poster's position before the debug text. */
      EXPECT_NE (error.debug.find (std::string (row.bus->function) + " ()"),
          std::string::npos) << error.debug;
      // Takes what follows the first line break: from "position\nno box" it keeps "no box".
      // Without a line break, substr starts at the end of the string and gives an empty text,
      // which matches rows with a null debug field.
      const std::string debug_line = error.debug.substr (error.debug.find
          ('\n') == std::string::npos ? error.debug.size () :
          error.debug.find ('\n') + 1);
      EXPECT_EQ (debug_line, row.bus->debug ? row.bus->debug : "")
          << error.debug;
    }
    // The first pop took the expected error, if there was one, so anything found now is a second.
    EXPECT_FALSE (h.pop_error ().posted) << "one error only";

    if (row.recovers) {
      EXPECT_EQ (h.push (good_scene ()), GST_FLOW_OK);
      // The failed push gave no output, so a total of 1 means that the good scene produced its
      // document on the same element.
      EXPECT_EQ (h.outputs (), 1u);
    }
  }
}

}  // namespace
