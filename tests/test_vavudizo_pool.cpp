/* The scene encoder's output memory: a buffer pool negotiated in the
 * allocation query, downstream's or one of its own over downstream's
 * allocator and parameters, reused from document to document; a document
 * larger than the pool's buffers is one allocation. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_vavudizo_support.h"
#include "testutil.h"

namespace {

using scenetest::SceneHarness;

/* A scene of n objects with boxes. */
roreva::Scene
scene_of (int n)
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  for (int i = 0; i < n; i++)
    scenetest::add_object (scene, i, i % 100, i % 77, 3, 4);
  return scene;
}

/* The objects of the scene's document as an element with GStreamer's
 * default memory and no pool writes them. */
std::string
reference_objects (const roreva::Scene & scene)
{
  SceneHarness plain;
  return scenetest::objects_of (plain.encode (scene));
}

/* What downstream proposes in the allocation query. */
struct Proposal {
  const char *name;
  bool system_memory;           /* GStreamer's own, else a test allocator */
  gsize prefix, padding, align;
};

const Proposal kProposals[] = {
  {"TestMemoryWithPrefixAndPadding", false, 4, 8, 0},
  {"SystemMemoryAligned", true, 0, 8, 63},
};

/* A harness whose downstream proposes the allocator and parameters of a
 * proposal. */
class VavudizoPool : public::testing::TestWithParam<Proposal> {
protected:
  VavudizoPool ()
  {
    const Proposal & proposal = GetParam ();
    allocator = proposal.system_memory ? gst_allocator_find (NULL) :
        scenetest::test_allocator_new (scenetest::AllocatorMode::kWorks);
    gst_allocation_params_init (&params);
    params.prefix = proposal.prefix;
    params.padding = proposal.padding;
    params.align = proposal.align;
    gst_harness_set_propose_allocator (h.harness,
        GST_ALLOCATOR (gst_object_ref (allocator)), &params);
  }
  ~VavudizoPool ()
  {
    gst_object_unref (allocator);
  }

  /* The buffer's memory comes from the proposal, laid out as asked. */
  void expect_honoured (GstBuffer * buffer) const
  {
    ASSERT_EQ (gst_buffer_n_memory (buffer), 1u);
    GstMemory *memory = gst_buffer_peek_memory (buffer, 0);
    EXPECT_EQ (memory->allocator, allocator);
    EXPECT_EQ (memory->offset, params.prefix);
    EXPECT_GE (memory->maxsize, memory->offset + memory->size +
        params.padding);
    GstMapInfo map;
    ASSERT_TRUE (gst_buffer_map (buffer, &map, GST_MAP_READ));
    EXPECT_EQ (reinterpret_cast<guintptr> (map.data - memory->offset) &
        params.align, 0u);
    gst_buffer_unmap (buffer, &map);
  }

  SceneHarness h;
  GstAllocator *allocator;
  GstAllocationParams params;
};

std::string
name_of (const ::testing::TestParamInfo<Proposal> & info)
{
  return info.param.name;
}

/* A pool of downstream's that takes no configuration. */
struct RefusingPool {
  GstBufferPool parent;
};
struct RefusingPoolClass {
  GstBufferPoolClass parent_class;
};
GType refusing_pool_get_type ();
G_DEFINE_TYPE (RefusingPool, refusing_pool, GST_TYPE_BUFFER_POOL)

gboolean
refusing_pool_set_config (GstBufferPool *, GstStructure *)
{
  return FALSE;
}

void
refusing_pool_class_init (RefusingPoolClass * klass)
{
  GST_BUFFER_POOL_CLASS (klass)->set_config = refusing_pool_set_config;
}

void
refusing_pool_init (RefusingPool *)
{
}

/* A pool of downstream's that takes the configuration but gives buffers of
 * 16 bytes, whatever size it was set up for. */
struct ShortPool {
  GstBufferPool parent;
};
struct ShortPoolClass {
  GstBufferPoolClass parent_class;
};
GType short_pool_get_type ();
G_DEFINE_TYPE (ShortPool, short_pool, GST_TYPE_BUFFER_POOL)

GstFlowReturn
short_pool_alloc_buffer (GstBufferPool *, GstBuffer ** buffer,
    GstBufferPoolAcquireParams *)
{
  *buffer = gst_buffer_new_allocate (NULL, 16, NULL);
  return GST_FLOW_OK;
}

void
short_pool_class_init (ShortPoolClass * klass)
{
  GST_BUFFER_POOL_CLASS (klass)->alloc_buffer = short_pool_alloc_buffer;
}

void
short_pool_init (ShortPool *)
{
}

/* Offers a pool of downstream's in every allocation query that leaves the
 * element, after the harness has answered with its allocator. */
class OfferedPool {
public:
  /* max_buffers: the most buffers the pool may give out, 0 for no bound. */
  explicit OfferedPool (GstElement * element,
      GstBufferPool * offered = gst_buffer_pool_new (), guint max_buffers = 0)
  : pool (offered), max (max_buffers)
  {
    pad_ = gst_element_get_static_pad (element, "src");
    gst_pad_add_probe (pad_, static_cast<GstPadProbeType>
        (GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
        offer, this, NULL);
  }
  ~OfferedPool ()
  {
    gst_object_unref (pad_);
    gst_object_unref (pool);
  }

  GstBufferPool *pool;
  guint max;

private:
  static GstPadProbeReturn offer (GstPad *, GstPadProbeInfo * info,
      gpointer data)
  {
    auto self = static_cast<OfferedPool *> (data);
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY (info);
    if (GST_QUERY_TYPE (query) == GST_QUERY_ALLOCATION)
      gst_query_add_allocation_pool (query, self->pool, 0, 0, self->max);
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
};

/* Pushes the scene and pulls its document's buffer (null without one). */
GstBuffer *
encode (SceneHarness & h, const roreva::Scene & scene)
{
  if (h.push (scene) != GST_FLOW_OK)
    return nullptr;
  return gst_harness_try_pull (h.harness);
}

std::string
objects_in (GstBuffer * buffer)
{
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return "";
  std::string text (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (buffer, &map);
  EXPECT_TRUE (testutil::well_formed_xml (text));
  return scenetest::objects_of (text);
}

TEST_P (VavudizoPool, OwnPoolOverDownstreamsAllocatorIsReused)
{
  const roreva::Scene scene = scene_of (3);
  const std::string expected = reference_objects (scene);

  std::set<GstMemory *> memories;
  GstBufferPool *pool = nullptr;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE (i);
    GstBuffer *output = encode (h, scene);
    ASSERT_NE (output, nullptr);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), expected);
    ASSERT_NE (output->pool, nullptr);
    if (pool == nullptr)
      pool = output->pool;
    EXPECT_EQ (output->pool, pool);
    memories.insert (gst_buffer_peek_memory (output, 0));
    gst_buffer_unref (output);
  }
  /* Each document went back to the pool before the next: the few buffers
   * the pool starts with serve them all. */
  EXPECT_LE (memories.size (), 2u);
}

TEST_P (VavudizoPool, DownstreamsPoolServesTheDocuments)
{
  OfferedPool offered (h.element);
  const roreva::Scene scene = scene_of (3);
  const std::string expected = reference_objects (scene);

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (i);
    GstBuffer *output = encode (h, scene);
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (output->pool, offered.pool);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), expected);
    gst_buffer_unref (output);
  }
  EXPECT_TRUE (gst_buffer_pool_is_active (offered.pool));
}

/* A pool that refuses the element's settings gives way to the element's
 * own, over the same allocator and parameters. */
TEST_P (VavudizoPool, PoolThatRefusesItsSettingsGivesWayToOurOwn)
{
  OfferedPool offered (h.element, GST_BUFFER_POOL (g_object_ref_sink
          (g_object_new (refusing_pool_get_type (), nullptr))));
  const roreva::Scene scene = scene_of (3);
  const std::string expected = reference_objects (scene);

  GstBufferPool *own = nullptr;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (i);
    GstBuffer *output = encode (h, scene);
    ASSERT_NE (output, nullptr);
    ASSERT_NE (output->pool, nullptr);
    EXPECT_NE (output->pool, offered.pool);
    if (own == nullptr)
      own = output->pool;
    EXPECT_EQ (output->pool, own);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), expected);
    gst_buffer_unref (output);
  }
  EXPECT_FALSE (gst_buffer_pool_is_active (offered.pool));
}

/* Buffers shorter than the document are never written into: each document
 * is one allocation. */
TEST_P (VavudizoPool, ShortBuffersOfDownstreamsPoolAreNotWrittenInto)
{
  OfferedPool offered (h.element, GST_BUFFER_POOL (g_object_ref_sink
          (g_object_new (short_pool_get_type (), nullptr))));
  const roreva::Scene scene = scene_of (3);
  const std::string expected = reference_objects (scene);

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE (i);
    GstBuffer *output = encode (h, scene);
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (output->pool, nullptr);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), expected);
    gst_buffer_unref (output);
  }
}

/* A buffer may come back to the element's own pool with its memory shared
 * by a copy downstream kept, or with a meta downstream added: the copy keeps
 * its document as it was, and no later document carries the meta. */
TEST_P (VavudizoPool, BuffersComingBackSharedOrWithForeignMetasAreNotReusedAsTheyAre)
{
  const roreva::Scene first = scene_of (3), later = scene_of (1);
  const std::string first_objects = reference_objects (first);
  const std::string later_objects = reference_objects (later);
  GstCaps *foreign = gst_caps_new_empty_simple ("timestamp/x-test");

  GstBuffer *output = encode (h, first);
  ASSERT_NE (output, nullptr);
  const gsize first_size = gst_buffer_get_size (output);
  GstBuffer *copy = gst_buffer_copy (output);   /* shares the memory */
  gst_buffer_unref (output);
  output = encode (h, first);
  ASSERT_NE (output, nullptr);
  gst_buffer_add_reference_timestamp_meta (output, foreign, 1, 1);
  gst_buffer_unref (output);

  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE (i);
    output = encode (h, later);
    ASSERT_NE (output, nullptr);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), later_objects);
    EXPECT_EQ (gst_buffer_get_reference_timestamp_meta (output, foreign),
        nullptr);
    gst_buffer_unref (output);
  }
  EXPECT_EQ (gst_buffer_get_size (copy), first_size);
  EXPECT_EQ (objects_in (copy), first_objects);
  gst_buffer_unref (copy);
  gst_caps_unref (foreign);
}

/* Downstream's pool was sized for the first document; a larger one is one
 * allocation from downstream's allocator, and the pool serves the small ones
 * after it. */
TEST_P (VavudizoPool, DocumentLargerThanDownstreamsPoolIsOneAllocation)
{
  OfferedPool offered (h.element);
  const roreva::Scene small = scene_of (1), large = scene_of (200);
  const std::string expected = reference_objects (large);

  GstBuffer *first = encode (h, small);
  ASSERT_NE (first, nullptr);
  EXPECT_EQ (first->pool, offered.pool);
  gst_buffer_unref (first);

  GstBuffer *output = encode (h, large);
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (output->pool, nullptr);
  expect_honoured (output);
  EXPECT_EQ (objects_in (output), expected);
  gst_buffer_unref (output);

  GstBuffer *after = encode (h, small);
  ASSERT_NE (after, nullptr);
  EXPECT_EQ (after->pool, offered.pool);
  gst_buffer_unref (after);
}

/* The element's own pool is replaced by one of larger buffers for a larger
 * document, up to a bound; beyond it a document is one allocation. */
TEST_P (VavudizoPool, OwnPoolGrowsForLargerDocumentsUpToABound)
{
  const roreva::Scene small = scene_of (1), large = scene_of (200),
      huge = scene_of (6000);

  GstBuffer *first = encode (h, small);
  ASSERT_NE (first, nullptr);
  GstBufferPool *small_pool = GST_BUFFER_POOL (gst_object_ref (first->pool));
  gst_buffer_unref (first);

  const std::string expected = reference_objects (large);
  GstBufferPool *large_pool = nullptr;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE (i);
    GstBuffer *output = encode (h, large);
    ASSERT_NE (output, nullptr);
    ASSERT_NE (output->pool, nullptr);
    EXPECT_NE (output->pool, small_pool);
    if (large_pool == nullptr)
      large_pool = output->pool;
    EXPECT_EQ (output->pool, large_pool);
    expect_honoured (output);
    EXPECT_EQ (objects_in (output), expected);
    gst_buffer_unref (output);
  }
  /* The pool it replaced was stopped. */
  EXPECT_FALSE (gst_buffer_pool_is_active (small_pool));
  gst_object_unref (small_pool);

  GstBuffer *output = encode (h, huge);
  ASSERT_NE (output, nullptr);
  EXPECT_GT (gst_buffer_get_size (output), 1u << 20);
  EXPECT_EQ (output->pool, nullptr);
  expect_honoured (output);
  EXPECT_EQ (objects_in (output), reference_objects (huge));
  gst_buffer_unref (output);
}

/* A buffer downstream still holds when the element replaces its pool keeps
 * the old pool until it comes back; then the pool and every buffer it kept
 * are gone. */
TEST_P (VavudizoPool, PoolReplacedWhileItsBufferIsHeldGoesWhenTheBufferReturns)
{
  GstBuffer *held = encode (h, scene_of (1));
  ASSERT_NE (held, nullptr);
  ASSERT_NE (held->pool, nullptr);
  bool gone = false;
  g_object_weak_ref (G_OBJECT (held->pool), [] (gpointer data, GObject *) {
        *static_cast<bool *> (data) = true;}, &gone);

  GstBuffer *large = encode (h, scene_of (200));
  ASSERT_NE (large, nullptr);
  EXPECT_NE (large->pool, held->pool);
  gst_buffer_unref (large);
  EXPECT_FALSE (gone);
  EXPECT_EQ (objects_in (held), reference_objects (scene_of (1)));
  gst_buffer_unref (held);
  EXPECT_TRUE (gone);
}

/* Downstream holds every buffer the pool may give out (16, the most of our
 * own pool too): the next document is one allocation, written at once; the
 * encoder never waits for a buffer to come back. With one proposal the pool
 * is downstream's, with the other our own. */
TEST_P (VavudizoPool, PoolWhoseBuffersAreAllHeldNeverBlocks)
{
  constexpr guint kHeld = 16;
  std::optional<OfferedPool> offered;
  if (GetParam ().system_memory)
    offered.emplace (h.element, gst_buffer_pool_new (), kHeld);
  const roreva::Scene scene = scene_of (3);
  const std::string expected = reference_objects (scene);

  std::vector<GstBuffer *> held;
  for (guint i = 0; i < kHeld; i++) {
    GstBuffer *output = encode (h, scene);
    ASSERT_NE (output, nullptr);
    ASSERT_NE (output->pool, nullptr);
    held.push_back (output);
  }
  GstBufferPool *pool = held.front ()->pool;
  if (offered) {
    EXPECT_EQ (pool, offered->pool);
  }

  /* On a thread of its own, so that a wait shows as a timeout here. */
  auto next = std::async (std::launch::async, [this] {
        return h.push (scene_of (3));});
  const bool done = next.wait_for (std::chrono::seconds (5)) ==
      std::future_status::ready;
  EXPECT_TRUE (done) << "the encoder waits for a buffer of the pool";
  /* Giving the buffers back lets a waiting push finish either way. */
  for (GstBuffer *buffer : held)
    gst_buffer_unref (buffer);
  EXPECT_EQ (next.get (), GST_FLOW_OK);

  GstBuffer *output = gst_harness_try_pull (h.harness);
  ASSERT_NE (output, nullptr);
  if (done) {
    EXPECT_EQ (output->pool, nullptr);
  }
  expect_honoured (output);
  EXPECT_EQ (objects_in (output), expected);
  gst_buffer_unref (output);

  /* With its buffers back the pool serves again. */
  output = encode (h, scene);
  ASSERT_NE (output, nullptr);
  EXPECT_EQ (output->pool, pool);
  gst_buffer_unref (output);
}

INSTANTIATE_TEST_SUITE_P (Proposals, VavudizoPool,
    ::testing::ValuesIn (kProposals), name_of);

}  // namespace
