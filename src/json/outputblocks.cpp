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

/* Room for more than hint bytes in the block, as an empty GString. */
void
make_ready (OutputBlock * block, gsize hint, GString * text)
{
  const gsize wanted = capacity_for (hint);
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
}

/* The memory of a block: it maps whatever the block holds now, so that a
 * document written into a kept memory's block may grow and move. */
struct OutputMemory {
  GstMemory memory;
  OutputBlock *block;
};

struct OutputBlockAllocator {
  GstAllocator parent;
};

struct OutputBlockAllocatorClass {
  GstAllocatorClass parent_class;
};

GType output_block_allocator_get_type (void);
G_DEFINE_TYPE (OutputBlockAllocator, output_block_allocator,
    GST_TYPE_ALLOCATOR)

GstAllocator *the_allocator = nullptr;

gpointer
memory_map (GstMemory * memory, gsize, GstMapFlags)
{
  return reinterpret_cast<OutputMemory *> (memory)->block->data;
}

void
memory_unmap (GstMemory *)
{
}

/* As the system memory shares: the share refers to the first memory, whose
 * block it maps. */
GstMemory *
memory_share (GstMemory * memory, gssize offset, gssize size)
{
  GstMemory *parent = memory->parent ? memory->parent : memory;
  if (size == -1)
    size = memory->size - offset;
  auto share = new OutputMemory {GstMemory (),
    reinterpret_cast<OutputMemory *> (memory)->block};
  gst_memory_init (&share->memory, static_cast<GstMemoryFlags>
      (GST_MINI_OBJECT_FLAGS (parent) | GST_MINI_OBJECT_FLAG_LOCK_READONLY),
      memory->allocator, parent, memory->maxsize, memory->align,
      memory->offset + offset, size);
  return &share->memory;
}

/* The first memory gives its block back; a share only goes. */
void
memory_free (GstAllocator *, GstMemory * memory)
{
  auto own = reinterpret_cast<OutputMemory *> (memory);
  if (!memory->parent)
    come_back (own->block);
  delete own;
}

void
output_block_allocator_class_init (OutputBlockAllocatorClass * klass)
{
  GST_ALLOCATOR_CLASS (klass)->alloc = nullptr;
  GST_ALLOCATOR_CLASS (klass)->free = memory_free;
}

void
output_block_allocator_init (OutputBlockAllocator * self)
{
  GstAllocator *allocator = GST_ALLOCATOR_CAST (self);
  allocator->mem_type = "Json2XmlOutputBlock";
  allocator->mem_map = memory_map;
  allocator->mem_unmap = memory_unmap;
  allocator->mem_share = memory_share;
  /* Memories come from output_block_wrap only. */
  GST_OBJECT_FLAG_SET (allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

/* One for the process, given to GStreamer's register of allocators, which
 * frees it with gst_deinit. */
GstAllocator *
block_allocator (void)
{
  static gsize made = 0;
  if (g_once_init_enter (&made)) {
    the_allocator = GST_ALLOCATOR_CAST (gst_object_ref_sink (g_object_new
            (output_block_allocator_get_type (), nullptr)));
    gst_allocator_register ("json2xml-output-block", the_allocator);
    g_once_init_leave (&made, 1);
  }
  return the_allocator;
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
  make_ready (block, hint, text);
  return block;
}

GstMemory *
output_block_wrap (OutputBlock * block, const GString * text)
{
  hold (block, text);
  auto memory = new OutputMemory {GstMemory (), block};
  gst_memory_init (&memory->memory, static_cast<GstMemoryFlags> (0),
      block_allocator (), nullptr, text->allocated_len, 0, 0, text->len);
  return &memory->memory;
}

void
output_block_return (OutputBlock * block, const GString * text)
{
  hold (block, text);
  come_back (block);
}

gboolean
output_block_memory_reusable (GstMemory * memory)
{
  /* A share holds a reference on its parent, and another buffer an
   * exclusive lock: either keeps the memory from being reused. */
  return memory->allocator == the_allocator && memory->parent == nullptr
      && GST_MINI_OBJECT_REFCOUNT_VALUE (memory) == 1
      && gst_memory_is_writable (memory) && !GST_MEMORY_IS_READONLY (memory);
}

OutputBlock *
output_block_reuse (OutputBlocks * blocks, GstMemory * memory, gsize hint,
    GString * text)
{
  OutputBlock *block = reinterpret_cast<OutputMemory *> (memory)->block;
  if (block->owner != blocks)
    return nullptr;
  make_ready (block, hint, text);
  return block;
}

void
output_block_rewrap (OutputBlock * block, GstMemory * memory,
    const GString * text)
{
  hold (block, text);
  /* The memory is held by its buffer alone: it is set as output_block_wrap
   * sets a new one, flags that downstream set on it cleared. */
  GST_MINI_OBJECT_FLAGS (memory) &= GST_MINI_OBJECT_FLAG_LAST - 1;
  memory->maxsize = text->allocated_len;
  memory->offset = 0;
  memory->size = text->len;
}
