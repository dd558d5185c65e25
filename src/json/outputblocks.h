/* The memory of the documents an element writes, given back for its next
 * documents once downstream is done with them: a document's text is written
 * into a block of the allocator (GString's growth may move it), the output
 * buffer wraps that block, and when the buffer's memory is freed, on any
 * thread, the block goes back to its element's few spare ones instead of to
 * the allocator. Small documents then make no heap block of their own, and
 * large ones fault no fresh pages in.
 *
 * The spares belong to one element; a block still downstream when the
 * element goes is freed when it comes back. Thread-safe. */
#ifndef __OUTPUTBLOCKS_H__
#define __OUTPUTBLOCKS_H__

#include <gst/gst.h>

struct OutputBlocks;
struct OutputBlock;

OutputBlocks *output_blocks_new (void);
/* Frees the spares; blocks that are still out are freed as they come back. */
void output_blocks_free (OutputBlocks * blocks);

/* A block with room for more than hint bytes (and a NUL), as an empty
 * GString in *text: the caller writes the document into text, which may
 * grow (and move) as any GString does, and then hands it on with
 * output_block_wrap, or back with output_block_return. */
OutputBlock *output_block_take (OutputBlocks * blocks, gsize hint,
    GString * text);

/* A memory holding text's bytes; the block comes back to its spares when the
 * memory is freed. */
GstMemory *output_block_wrap (OutputBlock * block, const GString * text);

/* Gives the block back unused, with text's memory. */
void output_block_return (OutputBlock * block, const GString * text);

#endif /* __OUTPUTBLOCKS_H__ */
