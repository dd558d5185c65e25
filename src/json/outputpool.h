/* json2xml's own buffer pool: the output buffers come back from downstream
 * with their metas flagged as pooled (the document's UtcTime and the
 * fragment mark), so that the next document sets them anew instead of
 * adding and freeing two metas a buffer. A buffer comes back with the
 * memory of its document when nothing else refers to it, for the next
 * document to be written into (json/outputblocks.h); any other memory goes,
 * and its block returns to its spares. Metas that downstream added are
 * dropped, as GStreamer's pool drops them.
 *
 * The pool never allocates or waits: it hands out a kept buffer or a new
 * empty one. Only the element that made it takes buffers from it. */
#ifndef __JSON2XML_OUTPUT_POOL_H__
#define __JSON2XML_OUTPUT_POOL_H__

#include <gst/gst.h>

G_BEGIN_DECLS

#define JSON2XML_TYPE_OUTPUT_POOL (json2xml_output_pool_get_type ())
G_DECLARE_FINAL_TYPE (Json2XmlOutputPool, json2xml_output_pool,
    JSON2XML, OUTPUT_POOL, GstBufferPool)

/* A pool, configured and started. */
GstBufferPool *json2xml_output_pool_new (void);

G_END_DECLS

#endif /* __JSON2XML_OUTPUT_POOL_H__ */
