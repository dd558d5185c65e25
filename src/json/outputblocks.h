/* The memory of the documents an element writes, given back for its next
 * documents once downstream is done with them: a document's text is written
 * into a block of the allocator (GString's growth may move it), and the
 * output buffer holds a memory of this module's own allocator that maps that
 * block. When the memory is freed, on any thread, the block goes back to its
 * element's few spare ones instead of to the allocator. Small documents then
 * make no heap block of their own, and large ones fault no fresh pages in.
 *
 * A memory that comes back in its buffer with nobody else holding it is kept
 * there, and the next document is written into its block: the memory is not
 * made, added and freed again for each buffer.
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

/* TRUE when memory is one that output_block_wrap made, and nothing but the
 * one buffer that holds it refers to it, shares it or may write it: its
 * block may take the next document. */
gboolean output_block_memory_reusable (GstMemory * memory);

/* The block of a memory that output_block_memory_reusable accepted, of
 * blocks, made ready as output_block_take makes a block ready; null (the
 * memory untouched) when the memory is not of blocks. The caller writes into
 * text and then hands it on with output_block_rewrap, onto the same memory,
 * which must still be held by nothing but its buffer. */
OutputBlock *output_block_reuse (OutputBlocks * blocks, GstMemory * memory,
    gsize hint, GString * text);

/* The memory of output_block_reuse now holds text's bytes. */
void output_block_rewrap (OutputBlock * block, GstMemory * memory,
    const GString * text);

#endif /* __OUTPUTBLOCKS_H__ */
