/* The scene encoder's own buffer pool: GStreamer's pool, whose buffers each
 * hold one memory that a document shrinks to its length. A buffer that comes
 * back as the pool made it but for that is kept in a queue of the pool's
 * own, its memory at its offset but still of the last document's size (the
 * room behind it, up to the pool's size, is the memory's own: the taker
 * writes there and sizes the memory to the new document), and handed out
 * again without GStreamer's wake-up of waiting takers: the pool never waits
 * for a buffer. Only the element that made it takes buffers from it. */
#ifndef __VAVUDIZO_DOCUMENT_POOL_H__
#define __VAVUDIZO_DOCUMENT_POOL_H__

#include <gst/gst.h>

G_BEGIN_DECLS

#define VAVUDIZO_TYPE_DOCUMENT_POOL (vavudizo_document_pool_get_type ())
G_DECLARE_FINAL_TYPE (VavudizoDocumentPool, vavudizo_document_pool,
    VAVUDIZO, DOCUMENT_POOL, GstBufferPool)

/* A pool to configure and start as any GstBufferPool. */
GstBufferPool *vavudizo_document_pool_new (void);

G_END_DECLS

#endif /* __VAVUDIZO_DOCUMENT_POOL_H__ */
