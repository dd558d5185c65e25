/* The scene document writer without an element: the measure it writes into
 * holds every document, and stays near the document's own size. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "roreva.h"
#include "scene/scenexml.h"
#include "test_vavudizo_support.h"

namespace {

using scenetest::add_event;
using scenetest::add_object;

struct Written {
  gsize bound = 0;
  std::string document;
};

/* Measures and writes scene into memory of exactly the measured size. */
Written
write (const roreva::Scene & message, gboolean polygon, guint rotation,
    SceneXmlScratch * scratch = NULL)
{
  Written result;
  const std::string bytes = message.SerializeAsString ();
  roreva_scene *scene = roreva_deserialize_protobuf (bytes.data (),
      bytes.size ());
  EXPECT_NE (scene, nullptr);
  if (scene == nullptr)
    return result;
  const SceneXmlSettings settings = {polygon, rotation, 1000 * GST_SECOND,
    G_GINT64_CONSTANT (1700000000) * G_USEC_PER_SEC + 1};
  SceneXmlPlan plan;
  SceneXmlFailure failure = {SCENEXML_STAGE_TIME, ""};
  if (scenexml_measure (scene, &settings, &plan, &failure)) {
    result.bound = plan.bound;
    std::string memory (plan.bound, '\0');
    const gsize length = scenexml_write (scene, &settings, scratch, &plan,
        memory.data (), memory.size (), &failure);
    EXPECT_NE (length, 0u) << failure.debug;
    result.document = memory.substr (0, length);
  } else {
    ADD_FAILURE () << failure.debug;
  }
  roreva_unref (scene);
  return result;
}

TEST (SceneXmlMeasure, HoldsTheLongestNumbersAndIds)
{
  /* Fraction 0 scales by 1: the widest coordinates and their sums. */
  roreva::Scene scene = scenetest::scene_at (1000 * GST_SECOND, 0);
  add_object (scene, INT_MIN, -32768, -32768, -32768, -32768,
      { {-32768, -32768}, {32767, -32768}, {-32768, 32767}});
  add_object (scene, INT_MAX, 32767, 32767, 32767, 32767, { {32767, 32767}});
  add_object (scene, -1, -32768, 32767, 32767, -32768, { {-1, -1}});
  add_event (scene, 1, INT_MIN, {INT_MIN, INT_MIN, INT_MIN});
  add_event (scene, 2, INT_MIN, {INT_MIN, INT_MIN});
  add_event (scene, 0, INT_MIN);
  add_event (scene, 7, INT_MIN, {INT_MIN, INT_MIN});
  for (int fraction : {0, 1, 15, 31}) {
    scene.set_fraction (fraction);
    for (gboolean polygon : {0, 1}) {
      for (guint rotation : {0u, 90u, 180u, 270u, 45u}) {
        SCOPED_TRACE (testing::Message () << "fraction " << fraction
            << (polygon ? " polygon" : " box") << " rotation " << rotation);
        const Written written = write (scene, polygon, rotation);
        EXPECT_GE (written.bound, written.document.size ());
        EXPECT_EQ (written.document.rfind ("</tt:VideoAnalytics>"),
            written.document.size () - strlen ("</tt:VideoAnalytics>"));
      }
    }
  }
}

TEST (SceneXmlMeasure, StaysNearTheDocumentForLargeScenes)
{
  /* Many objects, and one merge of many ids: the measure must not run far
   * beyond the document, which it holds in memory at once. */
  roreva::Scene scene = scenetest::scene_at (1000 * GST_SECOND, 15);
  for (int i = 0; i < 2000; i++)
    add_object (scene, i, i - 1000, 1000 - i, 500 + i, 700 + i,
        { {i, -i}, {i + 3, 5}, {-i, 9}, {7, i}});
  std::vector<int> ids;
  for (int i = 0; i < 200000; i++)
    ids.push_back (1000000 + i);
  add_event (scene, 2, 5, ids);
  for (gboolean polygon : {0, 1}) {
    SCOPED_TRACE (polygon ? "polygon" : "box");
    const Written written = write (scene, polygon, 0);
    ASSERT_GT (written.document.size (), 0u);
    EXPECT_GE (written.bound, written.document.size ());
    EXPECT_LE (written.bound, written.document.size () * 5 / 4);
  }
}

/* The caller's working memory grows for a longer outline and serves shorter
 * ones after it: each document as written with memory of its own. */
TEST (SceneXmlWrite, ScratchKeptAcrossDocumentsChangesNoDocument)
{
  SceneXmlScratch scratch = {NULL, 0};
  for (int points : {3, 40, 5, 41}) {
    SCOPED_TRACE (points);
    roreva::Scene scene = scenetest::scene_at (1000 * GST_SECOND, 3);
    for (int id = 0; id < 2; id++) {
      std::vector<std::pair<int, int>> outline;
      for (int i = 0; i < points; i++)
        outline.push_back ({(i * 37 + id) % 101 - 50, (i * i + 7 * id) % 89});
      add_object (scene, id, -5, 3, 20, 30, outline);
    }
    const Written kept = write (scene, TRUE, 90, &scratch);
    ASSERT_GT (kept.document.size (), 0u);
    EXPECT_EQ (kept.document, write (scene, TRUE, 90).document);
  }
  EXPECT_GE (scratch.capacity, 41u);
  scenexml_scratch_clear (&scratch);
  EXPECT_EQ (scratch.outline, nullptr);
}

TEST (SceneXmlWrite, MemoryShorterThanTheMeasureIsNeverOverrun)
{
  roreva::Scene scene = scenetest::scene_at (1000 * GST_SECOND, 3);
  add_object (scene, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  add_event (scene, 0, 9);
  const std::string bytes = scene.SerializeAsString ();
  roreva_scene *decoded = roreva_deserialize_protobuf (bytes.data (),
      bytes.size ());
  ASSERT_NE (decoded, nullptr);
  const SceneXmlSettings settings = {TRUE, 0, 1000 * GST_SECOND, 0};
  SceneXmlPlan plan;
  SceneXmlFailure failure;
  ASSERT_TRUE (scenexml_measure (decoded, &settings, &plan, &failure));
  /* Every size short of the document: a failure, and not a byte written
   * past the size (the guard bytes after it stay). */
  std::string full (plan.bound, '\0');
  const gsize length = scenexml_write (decoded, &settings, NULL, &plan,
      full.data (), full.size (), &failure);
  ASSERT_GT (length, 0u);
  for (gsize size = 0; size < length; size++) {
    std::string memory (size + 16, '#');
    EXPECT_EQ (scenexml_write (decoded, &settings, NULL, &plan,
            memory.data (), size, &failure), 0u);
    EXPECT_EQ (failure.stage, SCENEXML_STAGE_SIZE);
    EXPECT_EQ (memory.substr (size), std::string (16, '#')) << size;
  }
  roreva_unref (decoded);
}

}  // namespace
