#include "common/fragmentmeta.h"

namespace {

constexpr char kApiName[] = "OnvifFragmentMetaAPI";
constexpr char kImplementationName[] = "OnvifFragmentMeta";

gboolean
fragment_meta_init (GstMeta * meta, gpointer, GstBuffer *)
{
  auto mark = reinterpret_cast<OnvifFragmentMeta *> (meta);
  mark->kind = ONVIF_FRAGMENT_ANALYTICS;
  mark->memory = nullptr;
  mark->offset = mark->size = 0;
  return TRUE;
}

void
fragment_meta_free (GstMeta * meta, GstBuffer *)
{
  auto mark = reinterpret_cast<OnvifFragmentMeta *> (meta);
  if (mark->memory)
    gst_memory_unref (mark->memory);
}

/* Never carried over: a copy is another buffer, which nobody vouched for. */
gboolean
fragment_meta_transform (GstBuffer *, GstMeta *, GstBuffer *, GQuark,
    gpointer)
{
  return FALSE;
}

}  // namespace

GType
onvif_fragment_meta_api_get_type (void)
{
  static GType type = 0;
  /* It speaks of the memory's bytes: an element that changes them, and
   * follows GStreamer's rules for metas, drops it. */
  static const gchar *tags[] = { GST_META_TAG_MEMORY_STR, nullptr };
  if (g_once_init_enter (&type)) {
    /* A test program links its own copy beside the plug-in's: the first
     * registration serves both. */
    GType registered = g_type_from_name (kApiName);
    if (registered == 0)
      registered = gst_meta_api_type_register (kApiName, tags);
    g_once_init_leave (&type, registered);
  }
  return type;
}

const GstMetaInfo *
onvif_fragment_meta_get_info (void)
{
  static const GstMetaInfo *info = nullptr;
  if (g_once_init_enter (&info)) {
    const GstMetaInfo *registered = gst_meta_get_info (kImplementationName);
    if (!registered)
      registered = gst_meta_register (onvif_fragment_meta_api_get_type (),
          kImplementationName, sizeof (OnvifFragmentMeta), fragment_meta_init,
          fragment_meta_free, fragment_meta_transform);
    g_once_init_leave (&info, registered);
  }
  return info;
}

namespace {

/* The mark of a writable buffer whose one memory is memory, set for that
 * memory as it is now; null when no meta can be added. */
OnvifFragmentMeta *
mark_memory (GstBuffer * buffer, GstMemory * memory, OnvifFragmentKind kind)
{
  /* Marked again (a buffer of a converter's own pool keeps its mark): the
   * mark is set anew. */
  auto mark = reinterpret_cast<OnvifFragmentMeta *>
      (gst_buffer_get_meta (buffer, onvif_fragment_meta_api_get_type ()));
  if (!mark) {
    mark = reinterpret_cast<OnvifFragmentMeta *>
        (gst_buffer_add_meta (buffer, onvif_fragment_meta_get_info (),
            nullptr));
    if (!mark)
      return nullptr;
  }
  mark->kind = kind;
  /* Held, so that no other memory can take its address while the mark
   * lives. (Not locked: a buffer pool resizes its buffers' memory in place
   * before it drops their metas.) */
  if (mark->memory != memory) {
    if (mark->memory)
      gst_memory_unref (mark->memory);
    mark->memory = gst_memory_ref (memory);
  }
  mark->offset = memory->offset;
  mark->size = memory->size;
  return mark;
}

/* The same for any buffer; null for one that cannot be marked. */
OnvifFragmentMeta *
mark_buffer (GstBuffer * buffer, OnvifFragmentKind kind)
{
  if (!gst_buffer_is_writable (buffer) || gst_buffer_n_memory (buffer) != 1)
    return nullptr;
  return mark_memory (buffer, gst_buffer_peek_memory (buffer, 0), kind);
}

void
keep_in_pool (OnvifFragmentMeta * mark)
{
  mark->meta.flags = static_cast<GstMetaFlags> (mark->meta.flags |
      GST_META_FLAG_POOLED);
}

}  // namespace

gboolean
onvif_fragment_meta_mark (GstBuffer * buffer, OnvifFragmentKind kind)
{
  return mark_buffer (buffer, kind) != nullptr;
}

gboolean
onvif_fragment_meta_mark_pooled (GstBuffer * buffer, OnvifFragmentKind kind)
{
  OnvifFragmentMeta *mark = mark_buffer (buffer, kind);
  if (mark == nullptr)
    return FALSE;
  keep_in_pool (mark);
  return TRUE;
}

void
onvif_fragment_meta_mark_written (GstBuffer * buffer, GstMemory * memory,
    OnvifFragmentKind kind, gboolean pooled)
{
  OnvifFragmentMeta *mark = mark_memory (buffer, memory, kind);
  if (mark && pooled)
    keep_in_pool (mark);
}

void
onvif_fragment_meta_release_memory (GstBuffer * buffer)
{
  auto mark = reinterpret_cast<OnvifFragmentMeta *>
      (gst_buffer_get_meta (buffer, onvif_fragment_meta_api_get_type ()));
  if (mark && mark->memory) {
    gst_memory_unref (mark->memory);
    mark->memory = nullptr;
  }
}

gboolean
onvif_fragment_meta_vouches (GstBuffer * buffer, OnvifFragmentKind * kind)
{
  auto mark = reinterpret_cast<OnvifFragmentMeta *>
      (gst_buffer_get_meta (buffer, onvif_fragment_meta_api_get_type ()));
  if (!mark || gst_buffer_n_memory (buffer) != 1)
    return FALSE;
  GstMemory *memory = gst_buffer_peek_memory (buffer, 0);
  gsize offset = 0;
  gsize size = gst_memory_get_sizes (memory, &offset, nullptr);
  if (memory != mark->memory || offset != mark->offset || size != mark->size)
    return FALSE;
  *kind = mark->kind;
  return TRUE;
}
