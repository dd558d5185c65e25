/* A mark that a converter puts on a buffer it wrote: the fragment in it is
 * well-formed (one tt:VideoAnalytics element, or a run of tt:Frame
 * elements), so that the stream wrapper need not parse it again.
 *
 * The mark cannot be forged by accident: nothing but the converters adds it,
 * no copy or transform of the buffer carries it over, and it vouches for one
 * memory, held so that no other memory takes its address, at one offset and
 * size only: a buffer whose memory was replaced, merged, cut or resized is
 * checked again. It is tagged as depending on the memory's bytes, so that an
 * element that changes them in place and follows GStreamer's rules for
 * metas drops it. */
#ifndef __COMMON_FRAGMENTMETA_H__
#define __COMMON_FRAGMENTMETA_H__

#include <gst/gst.h>

G_BEGIN_DECLS

typedef enum
{
  ONVIF_FRAGMENT_ANALYTICS,     /* one tt:VideoAnalytics element */
  ONVIF_FRAGMENT_FRAMES,        /* one or more tt:Frame elements */
} OnvifFragmentKind;

typedef struct
{
  GstMeta meta;

  OnvifFragmentKind kind;
  /* The memory vouched for, referenced and locked, and its range. */
  GstMemory *memory;
  gsize offset;
  gsize size;
} OnvifFragmentMeta;

GType onvif_fragment_meta_api_get_type (void);
const GstMetaInfo *onvif_fragment_meta_get_info (void);

/* Marks a writable buffer of one memory, which holds a well-formed fragment
 * of the given kind; FALSE (nothing added) for any other buffer. */
gboolean onvif_fragment_meta_mark (GstBuffer * buffer, OnvifFragmentKind kind);

/* As onvif_fragment_meta_mark, for a buffer of a converter's own pool: the
 * mark stays on the buffer when it goes back to the pool, to be set anew. */
gboolean onvif_fragment_meta_mark_pooled (GstBuffer * buffer,
    OnvifFragmentKind kind);

/* As onvif_fragment_meta_mark or, with pooled, _mark_pooled, for a buffer
 * that its converter has just written: writable, of one memory, which the
 * converter holds at hand. */
void onvif_fragment_meta_mark_written (GstBuffer * buffer, GstMemory * memory,
    OnvifFragmentKind kind, gboolean pooled);

/* Lets go of the memory that the mark of a buffer of a converter's own pool
 * vouched for, as the buffer comes back without it: the mark vouches for
 * nothing until it is set anew. */
void onvif_fragment_meta_release_memory (GstBuffer * buffer);

/* TRUE, with the kind, when the buffer carries a mark that still vouches for
 * its bytes: the same single memory, at the same offset and size. */
gboolean onvif_fragment_meta_vouches (GstBuffer * buffer,
    OnvifFragmentKind * kind);

G_END_DECLS

#endif /* __COMMON_FRAGMENTMETA_H__ */
