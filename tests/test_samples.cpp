/* The sample scenes and JSON documents through both elements in every
 * setting. Each outcome (flow return and document, UtcTime masked, since it
 * follows the wall clock) is written to SAMPLE_DOCUMENTS_DIR, one file per
 * sample and setting, so that builds for different CPUs can be compared
 * byte for byte (the cross-build CI does). */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Each test loads a sample, runs it through a fresh element once per combination of settings, and
// saves the text that comes back under a name built from the sample and those settings. The
// helpers keep no state between runs, so the combinations can run in any order. The names must
// stay distinct, because a repeated one would overwrite an earlier outcome.
const char kSceneCaps[] = "application/vnd.zodidi.scene,bounding-box=true,"
    "polygon=true,velocity=false";

::testing::AssertionResult
read_file (const std::string & path, std::string * contents)
{
  gchar *data = nullptr;
  gsize size = 0;
  GError *error = nullptr;
  if (!g_file_get_contents (path.c_str (), &data, &size, &error)) {
    // The message is copied into the result here, so the error can be freed before returning.
    auto failure = ::testing::AssertionFailure () << error->message;
    g_error_free (error);
    return failure;
  }
  contents->assign (data, size);
  g_free (data);
  return ::testing::AssertionSuccess ();
}

/* The document with every UtcTime value replaced by "-". */
std::string
without_utc_time (std::string text)
{
  const std::string attribute = "UtcTime=\"";
  // Masking only changes text after the match, so the search can resume one character on:
  // UtcTime="12:00Z" becomes UtcTime="-" and is not found again. An unclosed value ends the loop
  // and stays as it is.
  for (size_t at = text.find (attribute); at != std::string::npos;
      at = text.find (attribute, at + 1)) {
    size_t start = at + attribute.size ();
    size_t end = text.find ('"', start);
    if (end == std::string::npos)
      break;
    text.replace (start, end - start, "-");
  }
  return text;
}

/* The flow return and the document of one buffer through a new element. */
std::string
outcome (const char *factory, const char *caps, const std::string & input,
    const std::vector<std::pair<const char *, gboolean>> & booleans,
    guint rotation = 0)
{
  GstHarness *h = gst_harness_new (factory);
  for (const auto & setting : booleans)
    g_object_set (h->element, setting.first, setting.second, nullptr);
  // Zero leaves the property untouched, which lets the same helper drive json2xml, whose test
  // passes no rotation.
  if (rotation != 0)
    g_object_set (h->element, "rotation", rotation, nullptr);
  // Caps go in before the buffer, since the element has to know its input format first.
  gst_harness_set_src_caps_str (h, caps);
  // The push takes ownership of the buffer, which holds its own copy of the input.
  GstFlowReturn flow = gst_harness_push (h,
      gst_buffer_new_memdup (input.data (), input.size ()));
  std::string result = std::string ("flow ") + gst_flow_get_name (flow) + "\n";
  // Pulling does not wait: with no output the result is just the flow line.
  if (GstBuffer *buffer = gst_harness_try_pull (h)) {
    GstMapInfo map;
    if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
      std::string document (reinterpret_cast<const char *> (map.data),
          map.size);
      // An EXPECT, because ASSERT macros cannot be used in a function that returns a value.
      EXPECT_TRUE (testutil::well_formed_xml (document));
      result += without_utc_time (document);
      gst_buffer_unmap (buffer, &map);
    }
    gst_buffer_unref (buffer);
  }
  gst_harness_teardown (h);
  return result;
}

void
write_outcome (const std::string & name, const std::string & text)
{
  // Binary mode keeps line endings identical across platforms.
  std::ofstream out (std::string (SAMPLE_DOCUMENTS_DIR) + "/" + name + ".txt",
      std::ios::binary | std::ios::trunc);
  out << text;
  EXPECT_TRUE (out.good ()) << "cannot write the outcome of " << name;
}

TEST (Samples, ScenesInEveryRotationWithAndWithoutPolygons)
{
  for (const char *scene : {"empty", "objects", "polygons", "object-tree"}) {
    std::string input;
    ASSERT_TRUE (read_file (std::string (SAMPLE_SCENES_DIR) + "/" + scene
            + ".bin", &input));
    // The casts give both values one type: in C++ TRUE is a bool and FALSE an int, which a braced
    // list cannot mix.
    for (gboolean polygon : {gboolean (FALSE), gboolean (TRUE)}) {
      for (guint rotation : {0u, 90u, 180u, 270u}) {
        std::string name = std::string ("vavudizo-") + scene
            + (polygon ? "-polygon" : "") + "-rotation"
            + std::to_string (rotation);
        SCOPED_TRACE (name);
        std::string text = outcome ("vavudizo", kSceneCaps, input,
            { {"polygon", polygon}}, rotation);
        // Searching backwards from position 0 tests the prefix only. Any flow return passes and is
        // recorded.
        EXPECT_EQ (text.rfind ("flow ", 0), 0u);
        write_outcome (name, text);
      }
    }
  }
}

TEST (Samples, JsonDocumentsInEverySetting)
{
  for (const char *sample : {"busy-frame", "several-items"}) {
    std::string input;
    ASSERT_TRUE (read_file (std::string (EXAMPLES_JSON_DIR) + "/" + sample
            + ".json", &input));
    for (gboolean sample_frame : {gboolean (FALSE), gboolean (TRUE)}) {
      for (gboolean exclude_polygon : {gboolean (FALSE), gboolean (TRUE)}) {
        std::string name = std::string ("json2xml-") + sample
            + (sample_frame ? "-sample-frame" : "")
            + (exclude_polygon ? "-exclude-polygon" : "");
        SCOPED_TRACE (name);
        std::string text = outcome ("json2xml", "application/json", input,
            { {"sample-frame", sample_frame},
              {"exclude-polygon", exclude_polygon}});
        // Stricter than for scenes: the flow must be ok and a document must follow.
        EXPECT_EQ (text.rfind ("flow ok\n<tt:", 0), 0u) << text;
        write_outcome (name, text);
      }
    }
  }
}

}  // namespace
