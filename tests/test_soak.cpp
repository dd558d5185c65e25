/* Both converters over a long run of buffers, good and bad in turn, so that
 * a leak or a stray access on any path adds up where memcheck (make
 * valgrind) sees it. SOAK_BUFFERS sets the number of buffers per element. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_vavudizo_support.h"
#include "testutil.h"

namespace {

// atoi turns a value that is no number into 0, and so does an explicit 0; soak then pushes nothing
// and its closing check on the document count fails.
int
soak_buffers ()
{
  const char *count = g_getenv ("SOAK_BUFFERS");
  return count ? atoi (count) : 2000;
}

// A path that cannot be opened yields an empty string and no error here.
std::string
file_text (const std::string & path)
{
  std::ifstream file (path);
  std::stringstream text;
  text << file.rdbuf ();
  return text.str ();
}

// One step of a run: the bytes of a single buffer, and the flow return that pushing it must give.
struct Input {
  std::string bytes;
  GstFlowReturn expected;
};

/* Pushes the inputs in turn until count buffers have gone in, checks each
 * flow return and pulls and checks each document as it comes. */
void
soak (GstHarness * harness, const std::vector<Input> & inputs, int count)
{
  // Errors posted for the bad inputs need somewhere to go, so the element gets a bus of the test's
  // own.
  GstBus *bus = gst_bus_new ();
  gst_element_set_bus (harness->element, bus);
  int documents = 0;
  for (int i = 0; i < count; i++) {
    const Input & input = inputs[i % inputs.size ()];
    GstFlowReturn result = gst_harness_push (harness,
        scenetest::buffer_of (input.bytes));
    ASSERT_EQ (result, input.expected) << "input " << i % inputs.size ();
    // Pulls until nothing is left, so outputs do not gather in the harness during a long run.
    while (GstBuffer * output = gst_harness_try_pull (harness)) {
      GstMapInfo map;
      ASSERT_TRUE (gst_buffer_map (output, &map, GST_MAP_READ));
      // The bytes are copied out because the mapping and the buffer are given up before the text
      // is parsed.
      std::string text (reinterpret_cast<const char *> (map.data), map.size);
      gst_buffer_unmap (output, &map);
      gst_buffer_unref (output);
      ASSERT_TRUE (testutil::well_formed_xml (text));
      documents++;
    }
    // Going into flushing drops the messages queued on the bus, and leaving it lets the bus accept
    // new ones. Without this, messages would pile up over thousands of buffers and look like a
    // leak.
    gst_bus_set_flushing (bus, TRUE);
    gst_bus_set_flushing (bus, FALSE);
  }
  EXPECT_GT (documents, 0);
  gst_element_set_bus (harness->element, nullptr);
  gst_object_unref (bus);
}

TEST (Soak, VavudizoGoodAndBadScenes)
{
  roreva::Scene objects = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (objects, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  scenetest::add_object (objects, 8, -8, -8, 2, 6, { {-8, -8}, {-6, -8},
        {-7, -2}});
  scenetest::add_event (objects, 2, 4, {4, 5});
  scenetest::add_event (objects, 1, 3, {6, 7});
  scenetest::add_event (objects, 0, 9);
  const std::string good = objects.SerializeAsString ();

  // The second object has no outline, which is an error because the polygon property is switched
  // on below.
  roreva::Scene no_polygon = scenetest::scene_at (scenetest::clock_now ());
  scenetest::add_object (no_polygon, 1, 1, 1, 2, 2, { {0, 0}, {1, 0}, {0, 1}});
  scenetest::add_object (no_polygon, 2, 1, 1, 2, 2);
  roreva::Scene no_fraction;
  no_fraction.set_timestamp (scenetest::clock_now ());

  // One input in four is good: the default 2000 buffers bring 500 good scenes, each following a
  // failure except the first.
  const std::vector<Input> inputs = {
    {good, GST_FLOW_OK},
    {no_polygon.SerializeAsString (), GST_FLOW_ERROR},
    {good.substr (0, good.size () / 2), GST_FLOW_ERROR},
    {no_fraction.SerializeAsString (), GST_FLOW_ERROR},
  };
  GstHarness *harness = gst_harness_new ("vavudizo");
  gst_harness_set_src_caps_str (harness, scenetest::kSceneCaps);
  g_object_set (harness->element, "polygon", TRUE, "rotation", 90, nullptr);
  soak (harness, inputs, soak_buffers ());
  gst_harness_teardown (harness);
}

TEST (Soak, Json2XmlGoodAndBadDocuments)
{
  const std::string examples = EXAMPLES_JSON_DIR;
  // The third input has values of the wrong type throughout its object and still must convert; the
  // fourth differs from a good one by its zero TimestampMono, and the last breaks off inside an
  // array.
  const std::vector<Input> inputs = {
    {file_text (examples + "/busy-frame.json"), GST_FLOW_OK},
    {file_text (examples + "/several-items.json"), GST_FLOW_OK},
    {R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
          R"("Object":[{"Appearance":{"Shape":{"BoundingBox":{"Left":"x"},)"
          R"("Polygon":[{"X":1},7]},"Class":[{"Type":{"Name":5}}]}}]}]}})",
        GST_FLOW_OK},
    {R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"0"}]}})",
        GST_FLOW_ERROR},
    {R"({"Source":"S","Data":{"Item":[)", GST_FLOW_ERROR},
  };
  GstHarness *harness = gst_harness_new ("json2xml");
  gst_harness_set_src_caps_str (harness, "application/json");
  soak (harness, inputs, soak_buffers ());
  gst_harness_teardown (harness);
}

}  // namespace
