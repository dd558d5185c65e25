/* The scene document writer without an element: the measure it writes into
 * holds every document, and stays near the document's own size. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "roreva.h"
#include "common/xmltext.h"
#include "scene/scenefixed.h"
#include "scene/scenexml.h"
#include "test_vavudizo_support.h"

namespace {

using scenetest::add_event;
using scenetest::add_object;

struct Written {
  gsize bound = 0;
  std::string document;
};

/* Measures and writes scene into memory of exactly the measured size; with
 * general, every number goes through the writer for any scale, as when the
 * scale is no power of two. */
Written
write (const roreva::Scene & message, gboolean polygon, guint rotation,
    SceneXmlScratch * scratch = NULL, bool general = false)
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
    if (general)
      plan.grid_bits = -1;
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

/* Every count of 2^-bits a coordinate can be (a 16-bit value, the sum of up
 * to three, or half one: below 2^19 at one bit more), of either sign, has
 * the text of the general "%f" writer. */
TEST (SceneXmlNumbers, GridTextIsTheGeneralTextForEveryCoordinate)
{
  char grid_text[64], general_text[xmltext::kMaxNumberLength];
  for (int bits = 1; bits <= scenefixed::kMaxBits; bits++) {
    const scenefixed::Grid grid = scenefixed::grid (bits);
    int mismatches = 0;
    for (guint32 magnitude = 0; magnitude < (1u << 19); magnitude++) {
      for (bool negative : {false, true}) {
        const double value = std::ldexp (negative ? -1.0 * magnitude
            : 1.0 * magnitude, -bits);
        const std::string general (general_text,
            xmltext::write (general_text, xmltext::Fixed {value}));
        const std::string from_units (grid_text, scenefixed::write (grid_text,
                scenefixed::Units {magnitude, negative}, bits));
        const std::string from_double (grid_text,
            scenefixed::write (grid_text, value, grid));
        if ((from_units != general || from_double != general)
            && mismatches++ < 5)
          ADD_FAILURE () << magnitude << " x 2^-" << bits << ": general "
              << general << ", from units " << from_units
              << ", from the double " << from_double;
      }
    }
  }
}

/* Scenes whose outlines hold every 16-bit value as x and as y, written for
 * every fraction and rotation, are the same whether the numbers come from
 * the points' integers or from the general writer. */
TEST (SceneXmlNumbers, GridDocumentIsTheGeneralDocument)
{
  roreva::Scene scene = scenetest::scene_at (1000 * GST_SECOND, 0);
  constexpr int kPoints = 16;
  for (int first = -32768; first < 32768; first += kPoints - 3) {
    scenetest::Points outline;
    /* A wide triangle gives every outline an area. */
    outline.push_back ({-30000, -30000});
    outline.push_back ({30000, -30000});
    outline.push_back ({0, 30000});
    for (int v = first; v < first + kPoints - 3 && v < 32768; v++)
      outline.push_back ({v, ((v * 7919) & 0xffff) - 32768});
    const int id = first / (kPoints - 3);
    add_object (scene, id, first, -first - 1, (first * 31) % 32768,
        (first * 17) % 32768, outline);
  }
  /* Boxes whose edges, extents, sums and centres come to zero, which a turn
   * may make negative zeros. */
  const scenetest::Points triangle = {{-30000, -30000}, {30000, -30000},
    {0, 30000}};
  const int kEdges[] = {0, 1, -1, 6, -6};
  int id = 100000;
  for (int x : kEdges)
    for (int y : kEdges)
      for (int width : kEdges)
        for (int height : kEdges)
          add_object (scene, id++, x, y, width, height, triangle);
  for (int fraction = 0; fraction < 32; fraction++) {
    scene.set_fraction (fraction);
    for (guint rotation : {0u, 90u, 180u, 270u, 45u}) {
      for (gboolean polygon : {0, 1}) {
        SCOPED_TRACE (testing::Message () << "fraction " << fraction
            << " rotation " << rotation << (polygon ? " polygon" : " box"));
        const Written grid = write (scene, polygon, rotation);
        const Written general = write (scene, polygon, rotation, NULL, true);
        ASSERT_FALSE (grid.document.empty ());
        ASSERT_TRUE (grid.document == general.document);
      }
    }
  }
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
