/* Heap blocks allocated by the whole process so far (malloc, calloc, realloc
 * and the aligned allocations, from any library). GLib's slice allocator must
 * hand on to malloc for its blocks to count: G_SLICE=always-malloc. */
#ifndef __HEAPCOUNT_H__
#define __HEAPCOUNT_H__

unsigned long long heapcount_blocks ();

#endif /* __HEAPCOUNT_H__ */
