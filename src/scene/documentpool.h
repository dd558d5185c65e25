/* The scene encoder's own buffer pool: GStreamer's pool, whose buffers each
 * hold one memory that a document shrinks to its length, grown back in
 * place when the buffer returns. */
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
