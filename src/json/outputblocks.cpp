#include "json/outputblocks.h"

namespace {

/* Spares kept: downstream usually frees a document before the next one is
 * written, or holds a few in a queue. */
constexpr guint kSpares = 2;

/* A spare larger than this and than four times what a document wants is
 * given back to the allocator, so that one large document does not stay
 * with the stream for its life. */
constexpr gsize kKeptCapacity = 256 * 1024;

/* Room for more than hint bytes, a power of two as GLib sizes a GString. */
gsize
capacity_for (gsize hint)
{
  gsize capacity = 128;
  while (capacity <= hint)
    capacity *= 2;
  return capacity;
}

}  // namespace

struct OutputBlocks {
  /* The element's reference, and one for each block in existence. */
  gint refs = 1;
  GMutex lock;
  /* Under lock: */
  bool alive = true;
  OutputBlock *spare = nullptr;
  guint spares = 0;

  OutputBlocks ()
  {
    g_mutex_init (&lock);
  }
  ~OutputBlocks ()
  {
    g_mutex_clear (&lock);
  }
};

struct OutputBlock {
  OutputBlocks *owner;
  gchar *data;
  gsize capacity;
  OutputBlock *next;
};

namespace {

void
unref (OutputBlocks * blocks)
{
  if (g_atomic_int_dec_and_test (&blocks->refs))
    delete blocks;
}

void
destroy (OutputBlock * block)
{
  OutputBlocks *owner = block->owner;
  g_free (block->data);
  delete block;
  unref (owner);
}

/* The block's way back, from whichever thread frees the memory. */
void
come_back (gpointer data)
{
  auto block = static_cast<OutputBlock *> (data);
  OutputBlocks *owner = block->owner;
  g_mutex_lock (&owner->lock);
  const bool kept = owner->alive && owner->spares < kSpares;
  if (kept) {
    block->next = owner->spare;
    owner->spare = block;
    owner->spares++;
  }
  g_mutex_unlock (&owner->lock);
  if (!kept)
    destroy (block);
}

/* The block now holds text's memory, which growth may have moved. */
void
hold (OutputBlock * block, const GString * text)
{
  block->data = text->str;
  block->capacity = text->allocated_len;
}

}  // namespace

OutputBlocks *
output_blocks_new (void)
{
  return new OutputBlocks;
}

void
output_blocks_free (OutputBlocks * blocks)
{
  g_mutex_lock (&blocks->lock);
  blocks->alive = false;
  OutputBlock *spare = blocks->spare;
  blocks->spare = nullptr;
  blocks->spares = 0;
  g_mutex_unlock (&blocks->lock);
  while (spare) {
    OutputBlock *next = spare->next;
    destroy (spare);
    spare = next;
  }
  unref (blocks);
}

OutputBlock *
output_block_take (OutputBlocks * blocks, gsize hint, GString * text)
{
  const gsize wanted = capacity_for (hint);
  g_mutex_lock (&blocks->lock);
  OutputBlock *block = blocks->spare;
  if (block) {
    blocks->spare = block->next;
    blocks->spares--;
  }
  g_mutex_unlock (&blocks->lock);
  if (!block) {
    g_atomic_int_inc (&blocks->refs);
    block = new OutputBlock {blocks, nullptr, 0, nullptr};
  }
  if (block->capacity < wanted
      || block->capacity > MAX (4 * wanted, kKeptCapacity)) {
    g_free (block->data);
    block->data = static_cast<gchar *> (g_malloc (wanted));
    block->capacity = wanted;
  }
  text->str = block->data;
  text->len = 0;
  text->allocated_len = block->capacity;
  text->str[0] = '\0';
  return block;
}

GstMemory *
output_block_wrap (OutputBlock * block, const GString * text)
{
  hold (block, text);
  return gst_memory_new_wrapped (static_cast<GstMemoryFlags> (0),
      text->str, text->allocated_len, 0, text->len, block, come_back);
}

void
output_block_return (OutputBlock * block, const GString * text)
{
  hold (block, text);
  come_back (block);
}
