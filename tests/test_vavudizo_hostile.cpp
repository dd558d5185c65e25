/* The scene encoder against hostile input, as the README's robustness table
 * lists it. Each buffer is answered in one of three ways: one well-formed
 * document and GST_FLOW_OK; no output, ERROR "failed to deserialize scene"
 * and GST_FLOW_ERROR; or no output, a bus error, ERROR "failed to build xml"
 * and GST_FLOW_ERROR. */
#include <gtest/gtest.h>

#include <gst/gst.h>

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

size_t
occurrences (const std::string & text, const std::string & piece)
{
  size_t found = 0;
  for (size_t at = text.find (piece); at != std::string::npos;
      at = text.find (piece, at + piece.size ()))
    found++;
  return found;
}

/* Large scenes become one document each. A merge of 40 million ids (a
 * scene of 40 MB, a document near 1 GB) takes seconds and gigabytes, so the
 * suite merges one million. */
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

  SceneHarness h;
  h.set ("polygon", TRUE, nullptr);
  std::string document;
  ASSERT_EQ (answer_to (h, crowd.SerializeAsString (), &document),
      Answer::kDocument);
  EXPECT_EQ (occurrences (document, "<tt:Object "), 100000u);
  EXPECT_EQ (occurrences (document, "<tt:Point "), 300000u);

  ASSERT_EQ (answer_to (h, merge.SerializeAsString (), &document),
      Answer::kDocument);
  EXPECT_EQ (occurrences (document, "<tt:from ObjectId="), 1000000u);
  EXPECT_EQ (occurrences (document, "<tt:to ObjectId=\"1\" />"), 1u);
}

}  // namespace
