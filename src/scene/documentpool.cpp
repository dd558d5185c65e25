#include "scene/documentpool.h"

struct _VavudizoDocumentPool
{
  GstBufferPool parent;

  /* From the configuration: how each buffer's memory was made. */
  guint size;
  gsize prefix;
};

G_DEFINE_TYPE (VavudizoDocumentPool, vavudizo_document_pool,
    GST_TYPE_BUFFER_POOL)

namespace {

gboolean
set_config (GstBufferPool * pool, GstStructure * config)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (pool);
  guint size = 0;
  GstAllocationParams params;
  gst_allocation_params_init (&params);
  if (!gst_buffer_pool_config_get_params (config, NULL, &size, NULL, NULL)
      || !gst_buffer_pool_config_get_allocator (config, NULL, &params))
    return FALSE;
  if (!GST_BUFFER_POOL_CLASS (vavudizo_document_pool_parent_class)->set_config
      (pool, config))
    return FALSE;
  self->size = size;
  self->prefix = params.prefix;
  return TRUE;
}

/* Metas that GStreamer's reset removes: any but the pooled ones. */
bool
has_unpooled_meta (GstBuffer * buffer)
{
  gpointer state = NULL;
  while (GstMeta * meta = gst_buffer_iterate_meta (buffer, &state)) {
    if (!GST_META_FLAG_IS_SET (meta, GST_META_FLAG_POOLED))
      return true;
  }
  return false;
}

/* A buffer that comes back as the pool made it, but for the size of its
 * one memory, its flags, times and offsets: those are reset here, the
 * memory to the range it was made with (downstream's prefix in front). Any
 * other buffer is GStreamer's pool's to reset, which walks the buffer's
 * memories to resize them and drops the prefix. */
void
reset_buffer (GstBufferPool * pool, GstBuffer * buffer)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (pool);
  GstMemory *memory = gst_buffer_n_memory (buffer) == 1 ?
      gst_buffer_peek_memory (buffer, 0) : NULL;
  if (memory == NULL
      || GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_TAG_MEMORY)
      || self->prefix + self->size > memory->maxsize
      || !gst_memory_is_writable (memory) || has_unpooled_meta (buffer)) {
    GST_BUFFER_POOL_CLASS (vavudizo_document_pool_parent_class)->reset_buffer
        (pool, buffer);
    return;
  }
  GST_BUFFER_FLAGS (buffer) &= GST_BUFFER_FLAG_TAG_MEMORY;
  GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_OFFSET (buffer) = GST_BUFFER_OFFSET_NONE;
  GST_BUFFER_OFFSET_END (buffer) = GST_BUFFER_OFFSET_NONE;
  if (memory->offset != self->prefix || memory->size != self->size)
    gst_memory_resize (memory, static_cast<gssize> (self->prefix) -
        static_cast<gssize> (memory->offset), self->size);
}

}  // namespace

static void
vavudizo_document_pool_class_init (VavudizoDocumentPoolClass * klass)
{
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS (klass);
  pool_class->set_config = set_config;
  pool_class->reset_buffer = reset_buffer;
}

static void
vavudizo_document_pool_init (VavudizoDocumentPool * self)
{
  self->size = 0;
  self->prefix = 0;
}

GstBufferPool *
vavudizo_document_pool_new (void)
{
  /* Not floating, as gst_buffer_pool_new gives its pool. */
  return GST_BUFFER_POOL (gst_object_ref_sink (g_object_new
          (VAVUDIZO_TYPE_DOCUMENT_POOL, NULL)));
}
