#include "json/outputpool.h"

#include "common/fragmentmeta.h"
#include "json/outputblocks.h"

struct _Json2XmlOutputPool
{
  GstBufferPool parent;

  /* Buffers back from downstream, to hand out again. */
  GstAtomicQueue *ready;
};

G_DEFINE_TYPE (Json2XmlOutputPool, json2xml_output_pool,
    GST_TYPE_BUFFER_POOL)

namespace {

gboolean
remove_unpooled (GstBuffer *, GstMeta ** meta, gpointer)
{
  if (!GST_META_FLAG_IS_SET (*meta, GST_META_FLAG_POOLED)) {
    (*meta)->flags = static_cast<GstMetaFlags> ((*meta)->flags &
        ~GST_META_FLAG_LOCKED);
    *meta = NULL;
  }
  return TRUE;
}

/* Back to a buffer with the pooled metas alone, and the one memory of an
 * earlier document when nothing but the buffer still refers to it: the next
 * document is written into it. Any other memory goes (one that downstream
 * added, replaced, shares or still holds), and the mark lets go of it. */
void
reset_buffer (GstBufferPool *, GstBuffer * buffer)
{
  GST_BUFFER_FLAGS (buffer) = 0;
  GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_OFFSET (buffer) = GST_BUFFER_OFFSET_NONE;
  GST_BUFFER_OFFSET_END (buffer) = GST_BUFFER_OFFSET_NONE;
  gst_buffer_foreach_meta (buffer, remove_unpooled, NULL);
  onvif_fragment_meta_release_memory (buffer);
  if (gst_buffer_n_memory (buffer) != 1
      || !output_block_memory_reusable (gst_buffer_peek_memory (buffer, 0)))
    gst_buffer_remove_all_memory (buffer);
  GST_BUFFER_FLAG_UNSET (buffer, GST_BUFFER_FLAG_TAG_MEMORY);
}

/* Kept while the pool is active; freed once it stops. */
void
release_buffer (GstBufferPool * pool, GstBuffer * buffer)
{
  auto self = reinterpret_cast<Json2XmlOutputPool *> (pool);
  if (GST_BUFFER_POOL_IS_FLUSHING (pool))
    gst_buffer_unref (buffer);
  else
    gst_atomic_queue_push (self->ready, buffer);
}

GstFlowReturn
acquire_buffer (GstBufferPool * pool, GstBuffer ** buffer,
    GstBufferPoolAcquireParams *)
{
  auto self = reinterpret_cast<Json2XmlOutputPool *> (pool);
  if (GST_BUFFER_POOL_IS_FLUSHING (pool))
    return GST_FLOW_FLUSHING;
  *buffer = static_cast<GstBuffer *> (gst_atomic_queue_pop (self->ready));
  if (*buffer == NULL)
    *buffer = gst_buffer_new ();
  return GST_FLOW_OK;
}

void
drain (Json2XmlOutputPool * self)
{
  while (gpointer buffer = gst_atomic_queue_pop (self->ready))
    gst_buffer_unref (static_cast<GstBuffer *> (buffer));
}

gboolean
stop (GstBufferPool * pool)
{
  drain (reinterpret_cast<Json2XmlOutputPool *> (pool));
  return GST_BUFFER_POOL_CLASS (json2xml_output_pool_parent_class)->stop
      (pool);
}

}  // namespace

static void
json2xml_output_pool_finalize (GObject * object)
{
  auto self = reinterpret_cast<Json2XmlOutputPool *> (object);
  /* GStreamer's pool may stop itself as it goes: the queue outlives it. */
  G_OBJECT_CLASS (json2xml_output_pool_parent_class)->finalize (object);
  drain (self);
  gst_atomic_queue_unref (self->ready);
}

static void
json2xml_output_pool_class_init (Json2XmlOutputPoolClass * klass)
{
  G_OBJECT_CLASS (klass)->finalize = json2xml_output_pool_finalize;
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS (klass);
  pool_class->acquire_buffer = acquire_buffer;
  pool_class->reset_buffer = reset_buffer;
  pool_class->release_buffer = release_buffer;
  pool_class->stop = stop;
}

static void
json2xml_output_pool_init (Json2XmlOutputPool * self)
{
  self->ready = gst_atomic_queue_new (16);
}

GstBufferPool *
json2xml_output_pool_new (void)
{
  /* Not floating, as gst_buffer_pool_new gives its pool. */
  GstBufferPool *pool = GST_BUFFER_POOL (gst_object_ref_sink (g_object_new
          (JSON2XML_TYPE_OUTPUT_POOL, NULL)));
  /* Sizes mean nothing here: the pool makes no memory. */
  GstStructure *config = gst_buffer_pool_get_config (pool);
  gst_buffer_pool_config_set_params (config, NULL, 0, 0, 0);
  if (!gst_buffer_pool_set_config (pool, config)
      || !gst_buffer_pool_set_active (pool, TRUE))
    gst_clear_object (&pool);
  return pool;
}
