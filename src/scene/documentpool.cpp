#include "scene/documentpool.h"

struct _VavudizoDocumentPool
{
  GstBufferPool parent;

  /* From the configuration: how each buffer's memory was made. */
  guint size;
  gsize prefix;
  /* Buffers back as the pool made them, to give out again. */
  GstAtomicQueue *ready;
};

G_DEFINE_TYPE (VavudizoDocumentPool, vavudizo_document_pool,
    GST_TYPE_BUFFER_POOL)

namespace {

GstBufferPoolClass *
parent_pool_class ()
{
  return GST_BUFFER_POOL_CLASS (vavudizo_document_pool_parent_class);
}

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
  if (!parent_pool_class ()->set_config (pool, config))
    return FALSE;
  self->size = size;
  self->prefix = params.prefix;
  return TRUE;
}

/* Metas that a reset removes: any but the pooled ones. */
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

/* The buffer's one memory when the buffer is still as the pool made it but
 * for that memory's range, its flags, times and offsets; null otherwise. */
GstMemory *
reusable_memory (VavudizoDocumentPool * self, GstBuffer * buffer)
{
  GstMemory *memory = gst_buffer_n_memory (buffer) == 1 ?
      gst_buffer_peek_memory (buffer, 0) : NULL;
  if (memory == NULL
      || GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_TAG_MEMORY)
      || self->prefix + self->size > memory->maxsize
      || !gst_memory_is_writable (memory) || has_unpooled_meta (buffer))
    return NULL;
  return memory;
}

/* Done with the release, which knows whether the buffer can be kept as it
 * is. */
void
reset_buffer (GstBufferPool *, GstBuffer *)
{
}

/* A buffer as the pool made it but for its memory's range (documents shrink
 * it to their length), flags, times and offsets has those reset and is kept
 * to give out again: its memory back to the offset it was made with
 * (downstream's prefix in front), its room from there still the pool's
 * size. Any other buffer is GStreamer's pool's to
 * reset and keep or free; its reset walks the buffer's memories to resize
 * them and drops the prefix. */
void
release_buffer (GstBufferPool * pool, GstBuffer * buffer)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (pool);
  GstMemory *memory = reusable_memory (self, buffer);
  if (memory == NULL) {
    parent_pool_class ()->reset_buffer (pool, buffer);
    parent_pool_class ()->release_buffer (pool, buffer);
    return;
  }
  GST_BUFFER_FLAGS (buffer) &= GST_BUFFER_FLAG_TAG_MEMORY;
  GST_BUFFER_PTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_OFFSET (buffer) = GST_BUFFER_OFFSET_NONE;
  GST_BUFFER_OFFSET_END (buffer) = GST_BUFFER_OFFSET_NONE;
  /* The size stays the last document's: the element writes the next one
   * into the memory's whole room and sizes it then. */
  if (memory->offset != self->prefix)
    gst_memory_resize (memory, static_cast<gssize> (self->prefix) -
        static_cast<gssize> (memory->offset), self->size);
  gst_atomic_queue_push (self->ready, buffer);
}

/* A kept buffer, or GStreamer's pool's: one it kept, a new one while it
 * has made fewer than its most, or none. It never waits for one to come
 * back (releases to the pool's own queue would not wake it): the element
 * then allocates the buffer itself. */
GstFlowReturn
acquire_buffer (GstBufferPool * pool, GstBuffer ** buffer,
    GstBufferPoolAcquireParams * params)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (pool);
  if (!GST_BUFFER_POOL_IS_FLUSHING (pool)) {
    *buffer = static_cast<GstBuffer *> (gst_atomic_queue_pop (self->ready));
    if (*buffer)
      return GST_FLOW_OK;
  }
  GstBufferPoolAcquireParams never_waiting = { };
  if (params)
    never_waiting = *params;
  never_waiting.flags = static_cast<GstBufferPoolAcquireFlags>
      (never_waiting.flags | GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT);
  return parent_pool_class ()->acquire_buffer (pool, buffer, &never_waiting);
}

/* The kept buffers go back to GStreamer's pool, which frees them with its
 * own. */
gboolean
stop (GstBufferPool * pool)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (pool);
  while (gpointer buffer = gst_atomic_queue_pop (self->ready))
    parent_pool_class ()->release_buffer (pool, static_cast<GstBuffer *>
        (buffer));
  return parent_pool_class ()->stop (pool);
}

}  // namespace

static void
vavudizo_document_pool_finalize (GObject * object)
{
  auto self = reinterpret_cast<VavudizoDocumentPool *> (object);
  /* GStreamer's pool may stop itself as it goes: the queue outlives it. */
  G_OBJECT_CLASS (vavudizo_document_pool_parent_class)->finalize (object);
  while (gpointer buffer = gst_atomic_queue_pop (self->ready))
    gst_buffer_unref (static_cast<GstBuffer *> (buffer));
  gst_atomic_queue_unref (self->ready);
}

static void
vavudizo_document_pool_class_init (VavudizoDocumentPoolClass * klass)
{
  G_OBJECT_CLASS (klass)->finalize = vavudizo_document_pool_finalize;
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS (klass);
  pool_class->set_config = set_config;
  pool_class->acquire_buffer = acquire_buffer;
  pool_class->reset_buffer = reset_buffer;
  pool_class->release_buffer = release_buffer;
  pool_class->stop = stop;
}

static void
vavudizo_document_pool_init (VavudizoDocumentPool * self)
{
  self->size = 0;
  self->prefix = 0;
  self->ready = gst_atomic_queue_new (16);
}

GstBufferPool *
vavudizo_document_pool_new (void)
{
  /* Not floating, as gst_buffer_pool_new gives its pool. */
  return GST_BUFFER_POOL (gst_object_ref_sink (g_object_new
          (VAVUDIZO_TYPE_DOCUMENT_POOL, NULL)));
}
