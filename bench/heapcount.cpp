/* Counts the heap blocks the process allocates: malloc and its relatives are
 * replaced here, and hand on to the C library's own functions. */
#include "heapcount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc (size_t size);
void *__libc_calloc (size_t count, size_t size);
void *__libc_realloc (void *block, size_t size);
void *__libc_memalign (size_t alignment, size_t size);
void __libc_free (void *block);
}

namespace {
std::atomic<unsigned long long> blocks {0};
}

unsigned long long
heapcount_blocks ()
{
  return blocks.load (std::memory_order_relaxed);
}

extern "C" {

void *
malloc (size_t size)
{
  blocks.fetch_add (1, std::memory_order_relaxed);
  return __libc_malloc (size);
}

void *
calloc (size_t count, size_t size)
{
  blocks.fetch_add (1, std::memory_order_relaxed);
  return __libc_calloc (count, size);
}

/* A growing block is a new block for the count: it may move. */
void *
realloc (void *block, size_t size)
{
  blocks.fetch_add (1, std::memory_order_relaxed);
  return __libc_realloc (block, size);
}

void *
memalign (size_t alignment, size_t size)
{
  blocks.fetch_add (1, std::memory_order_relaxed);
  return __libc_memalign (alignment, size);
}

void *
aligned_alloc (size_t alignment, size_t size)
{
  return memalign (alignment, size);
}

int
posix_memalign (void **result, size_t alignment, size_t size)
{
  void *block = memalign (alignment, size);
  if (block == nullptr)
    return ENOMEM;
  *result = block;
  return 0;
}

void
free (void *block)
{
  __libc_free (block);
}

}  // extern "C"
