/* The scene encoder against hostile input, as the README's robustness table
 * lists it. Each buffer is answered in one of three ways: one well-formed
 * document and GST_FLOW_OK; no output, ERROR "failed to deserialize scene"
 * and GST_FLOW_ERROR; or no output, a bus error, ERROR "failed to build xml"
 * and GST_FLOW_ERROR. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "test_vavudizo_support.h"
#include "testutil.h"

namespace {

using scenetest::SceneHarness;
using testutil::GstLogCapture;

enum class Answer { kDocument, kNotAScene, kBusError };

const char *
name_of (Answer answer)
{
  switch (answer) {
    case Answer::kDocument:
      return "document";
    case Answer::kNotAScene:
      return "not a scene";
    default:
      return "bus error";
  }
}

/* Pushes bytes and checks that the answer is one of the three; returns it,
 * with the document in *document or the bus error's debug text in *debug. */
Answer
answer_to (SceneHarness & h, const std::string & bytes,
    std::string *document = nullptr, std::string *debug = nullptr)
{
  GstLogCapture log ({"vavudizo"});
  GstFlowReturn result = h.push_bytes (bytes);
  std::vector<std::string> errors = log.messages ("vavudizo", GST_LEVEL_ERROR);
  scenetest::BusError bus = h.pop_error ();
  EXPECT_FALSE (h.pop_error ().posted) << "a second bus error";

  if (result == GST_FLOW_OK) {
    EXPECT_EQ (h.outputs (), 1u);
    std::string text = h.pull_text ();
    EXPECT_TRUE (testutil::well_formed_xml (text));
    EXPECT_TRUE (errors.empty ()) << errors[0];
    EXPECT_FALSE (bus.posted) << bus.debug;
    if (document)
      *document = text;
    return Answer::kDocument;
  }
  EXPECT_EQ (result, GST_FLOW_ERROR) << gst_flow_get_name (result);
  EXPECT_EQ (h.outputs (), 0u);
  if (!bus.posted) {
    EXPECT_EQ (errors, std::vector<std::string> {"failed to deserialize scene"});
    return Answer::kNotAScene;
  }
  if (debug)
    *debug = bus.debug;
  EXPECT_EQ (bus.domain, GST_STREAM_ERROR);
  EXPECT_EQ (bus.code, GST_STREAM_ERROR_WRONG_TYPE);
  EXPECT_FALSE (errors.empty ());
  if (!errors.empty ()) {
    EXPECT_EQ (errors.back (), "failed to build xml");
  }
  return Answer::kBusError;
}

/* A scene with a bit of everything: objects with polygons, every kind of
 * object-tree event. */
std::string
sample_scene ()
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (scene, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  scenetest::add_object (scene, 300, -8, -8, 2, 6, { {-8, -8}, {-6, -8},
        {-7, -2}});
  scenetest::add_event (scene, 2, 4, {4, 5});
  scenetest::add_event (scene, 1, 3, {6, 7});
  scenetest::add_event (scene, 0, 9);
  return scene.SerializeAsString ();
}

TEST (VavudizoHostile, TruncatedAtEveryLengthAndFlippedAtEveryBit)
{
  SceneHarness h;
  h.set ("polygon", TRUE, "rotation", 270, nullptr);
  const std::string sample = sample_scene ();
  ASSERT_EQ (answer_to (h, sample), Answer::kDocument);

  std::map<Answer, int> truncated, flipped;
  for (size_t length = 0; length < sample.size (); length++) {
    SCOPED_TRACE ("truncated to " + std::to_string (length));
    truncated[answer_to (h, sample.substr (0, length))]++;
  }
  for (size_t bit = 0; bit < sample.size () * 8; bit++) {
    SCOPED_TRACE ("bit " + std::to_string (bit) + " flipped");
    std::string bytes = sample;
    bytes[bit / 8] ^= static_cast<char> (1 << (bit % 8));
    flipped[answer_to (h, bytes)]++;
  }
  /* Each way of answering happens, so none of them went unchecked. */
  for (Answer answer : {Answer::kDocument, Answer::kNotAScene,
          Answer::kBusError}) {
    EXPECT_GT (truncated[answer], 0) << name_of (answer);
    EXPECT_GT (flipped[answer], 0) << name_of (answer);
  }
}

/* Bytes the scene library refuses: nothing is read beyond the buffer and
 * the buffer is dropped with the decoding failure. */
TEST (VavudizoHostile, MalformedWireFormIsNotAScene)
{
  roreva::Scene wide_box = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (wide_box, 1, 40000, 1, 2, 2);
  roreva::Scene wide_point = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (wide_point, 1, 1, 1, 2, 2, { {1, -70000}});
  struct {
    const char *name;
    std::string bytes;
  } rows[] = {
    /* objects (field 3) claims 200 bytes where 3 follow */
    {"a length field beyond the buffer",
        std::string ("\x08\x01\x10\x03\x1a\xc8\x01\x08\x07\x12", 10)},
    /* an event's packed ids claim 2^32 - 1 bytes */
    {"a count far beyond the data",
        std::string ("\x08\x01\x10\x03\x22\x08\x08\x02\x10\x04\x1a\xff\xff"
              "\xff\x0f", 15)},
    {"a box coordinate beyond 16 bits", wide_box.SerializeAsString ()},
    {"a polygon coordinate beyond 16 bits", wide_point.SerializeAsString ()},
    {"a varint of eleven bytes",
        std::string ("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
  };
  SceneHarness h;
  h.set ("polygon", TRUE, nullptr);
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    EXPECT_EQ (answer_to (h, row.bytes), Answer::kNotAScene);
  }
}

/* A field sent with another wire type than its own is skipped as unknown, so
 * the scene lacks it: a bus error names what is missing. */
TEST (VavudizoHostile, FieldOfAnotherWireTypeIsMissing)
{
  struct {
    const char *name;
    std::string bytes;
    const char *debug;
  } rows[] = {
    {"timestamp as bytes", std::string ("\x0a\x01\x00\x10\x03", 5),
        "got scene without a timestamp"},
    {"fraction as bytes", std::string ("\x08\x01\x12\x01\x03", 5),
        "got scene without a fraction"},
    {"box as a number",
        std::string ("\x08\x01\x10\x03\x1a\x04\x08\x07\x10\x05", 10),
        "got scene without a box"},
  };
  SceneHarness h;
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    std::string debug;
    EXPECT_EQ (answer_to (h, row.bytes, nullptr, &debug), Answer::kBusError);
    EXPECT_TRUE (g_str_has_suffix (debug.c_str (), row.debug)) << debug;
  }
}

/* The document is written into its buffer without a NUL; at LOG level it
 * is logged whole, and nothing past the buffer is read for it. */
TEST (VavudizoHostile, LoggedDocumentIsReadWithinItsBuffer)
{
  SceneHarness h;
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  gst_harness_set_propose_allocator (h.harness,
      scenetest::test_allocator_new (scenetest::AllocatorMode::kGuarded),
      &params);
  GstLogCapture log ({"vavudizo"});
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (scene, 7, 1, 2, 4, 3);
  ASSERT_EQ (h.push (scene), GST_FLOW_OK);
  const std::string document = h.pull_text ();
  EXPECT_TRUE (testutil::well_formed_xml (document));
  EXPECT_EQ (log.messages ("vavudizo", GST_LEVEL_LOG),
      std::vector<std::string> {"pushing buffer: " + document});
}

size_t
occurrences (const std::string & text, const std::string & piece)
{
  size_t found = 0;
  for (size_t at = text.find (piece); at != std::string::npos;
      at = text.find (piece, at + piece.size ()))
    found++;
  return found;
}

/* Large scenes become one document each; the sanitizer runs check the
 * writer on a merge of one million ids, the next test on 40 million. */
TEST (VavudizoHostile, HundredThousandObjectsAndAMergeOfAMillionIds)
{
  roreva::Scene crowd = scenetest::scene_at (scenetest::clock_now ());
  for (int i = 0; i < 100000; i++)
    scenetest::add_object (crowd, i, i % 100, i % 77, 3, 4, { {0, 0}, {3, 0},
          {0, 4}});
  roreva::Scene merge = scenetest::scene_at (scenetest::clock_now ());
  roreva::Event *event = merge.add_events ();
  event->set_action (2);
  event->set_id (1);
  for (int i = 0; i < 1000000; i++)
    event->add_ids (i);

  /* Not through answer_to: its log capture would print each document whole
   * at LOG level. */
  SceneHarness h;
  h.set ("polygon", TRUE, nullptr);
  ASSERT_EQ (h.push (crowd), GST_FLOW_OK);
  std::string document = h.pull_text ();
  EXPECT_TRUE (testutil::well_formed_xml (document));
  EXPECT_EQ (occurrences (document, "<tt:Object "), 100000u);
  EXPECT_EQ (occurrences (document, "<tt:Point "), 300000u);

  ASSERT_EQ (h.push (merge), GST_FLOW_OK);
  document = h.pull_text ();
  EXPECT_TRUE (testutil::well_formed_xml (document));
  EXPECT_EQ (occurrences (document, "<tt:from ObjectId="), 1000000u);
  EXPECT_EQ (occurrences (document, "<tt:to ObjectId=\"1\" />"), 1u);
  EXPECT_FALSE (h.pop_error ().posted);
}

/* The wire form of a scene with one merge of count ids, all 5 (one byte
 * each), into object 1. */
std::string
merge_scene_bytes (size_t count)
{
  auto varint = [] (guint64 value) {
    std::string bytes;
    do {
      bytes += static_cast<char> ((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
      value >>= 7;
    } while (value);
    return bytes;
  };
  std::string event = std::string ("\x08\x02\x10\x01\x1a", 5) +
      varint (count) + std::string (count, '\x05');
  return "\x08" + varint (scenetest::clock_now ()) + "\x10\x03\x22" +
      varint (event.size ()) + event;
}

long
resident_bytes ()
{
  long pages = 0, resident = 0;
  FILE *statm = fopen ("/proc/self/statm", "r");
  if (statm) {
    if (fscanf (statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    fclose (statm);
  }
  return resident * sysconf (_SC_PAGESIZE);
}

/* In a child process, so that its peak memory is the conversion's own: 0
 * when the merge gives its whole document and the peak stays within one
 * document and the decoded scene; 1 for a wrong answer, 2 above the bound. */
int
convert_merge_of_40_million_ids ()
{
  const size_t count = 40 * 1000 * 1000;
  const std::string bytes = merge_scene_bytes (count);
  const long start = resident_bytes ();

  GstHarness *h = gst_harness_new ("vavudizo");
  gst_harness_set_src_caps_str (h, scenetest::kSceneCaps);
  GstBuffer *input = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_READONLY,
      const_cast<char *> (bytes.data ()), bytes.size (), 0, bytes.size (),
      nullptr, nullptr);
  if (gst_harness_push (h, input) != GST_FLOW_OK)
    return 1;
  GstBuffer *output = gst_harness_try_pull (h);
  if (!output)
    return 1;
  const std::string from = "<tt:from ObjectId=\"5\" />";
  const std::string end = "<tt:to ObjectId=\"1\" /></tt:Merge></tt:ObjectTree>"
      "</tt:Frame></tt:VideoAnalytics>";
  GstMapInfo map;
  if (!gst_buffer_map (output, &map, GST_MAP_READ))
    return 1;
  const std::string_view text (reinterpret_cast<const char *> (map.data),
      map.size);
  bool whole = text.size () > count * from.size () + end.size ()
      && text.substr (text.size () - end.size ()) == end
      && text.substr (text.size () - end.size () - from.size (),
      from.size ()) == from;
  const gsize document = map.size;
  gst_buffer_unmap (output, &map);
  gsize allocated = 0;
  gst_buffer_get_sizes (output, nullptr, &allocated);
  gst_buffer_unref (output);
  gst_harness_teardown (h);
  if (!whole)
    return 1;

  struct rusage usage;
  getrusage (RUSAGE_SELF, &usage);
  const long peak = usage.ru_maxrss * 1024L - start;
  /* One output buffer as allocated (the measured bound of the document,
   * all of it resident where malloc fills new memory), the ids twice over
   * (the decoder's message and the scene's copy, four bytes each) and room
   * for the rest; a second copy of the document does not fit. */
  const long bound = allocated + 2 * 4 * count + 64 * 1024 * 1024;
  fprintf (stderr, "document %zu MB in %zu MB, peak above the start %ld MB, "
      "bound %ld MB\n", document >> 20, allocated >> 20, peak >> 20,
      bound >> 20);
  return peak <= bound ? 0 : 2;
}

/* A merge of 40 million ids, a 40 MB scene, makes a document of 960 MB;
 * the peak memory must stay one document. Measured without sanitizers,
 * whose own bookkeeping would be counted too. */
TEST (VavudizoHostile, MergeOfFortyMillionIdsPeaksAtOneDocument)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP () << "peak memory is measured in the plain build";
#endif
  fflush (nullptr);
  pid_t child = fork ();
  ASSERT_NE (child, -1);
  if (child == 0)
    _exit (convert_merge_of_40_million_ids ());
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  ASSERT_TRUE (WIFEXITED (status)) << "the child did not finish";
  EXPECT_NE (WEXITSTATUS (status), 1) << "no whole document came out";
  EXPECT_NE (WEXITSTATUS (status), 2) << "the peak exceeded one document";
  EXPECT_EQ (WEXITSTATUS (status), 0);
}

}  // namespace
