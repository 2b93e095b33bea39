// The firmware heap: first fit over an address-ordered free list, coalescing
// on free. The scheduler and the interrupt state are reached only through
// memmgr_internal.h, so this file links without the RTOS.

#include "memmgr.h"

#include <stdint.h>
#include <string.h>

#include "memmgr_internal.h"
#include "omek_check.h"

// Every block starts with this header. While the block is free it links the
// free list in address order; while it is allocated pxNextFreeBlock is NULL
// and xBlockSize carries kBlockAllocatedBit. xBlockSize counts the header.
typedef struct BlockLink {
  struct BlockLink* pxNextFreeBlock;
  size_t xBlockSize;
} BlockLink;

// RAM between the end of the chip's static data and its 512-byte main stack.
static constexpr size_t kHeapRegionSize = 205172;

static constexpr size_t kAlignment = 8;
static constexpr uintptr_t kAlignmentMask = kAlignment - 1;

// 8 bytes where pointers are 32 bits (the chip, the simulator); 16 on a
// 64-bit build, where every figure below scales with it.
static constexpr size_t kHeaderSize = (sizeof(BlockLink) + kAlignmentMask) & ~kAlignmentMask;

// A remainder of at most this many bytes stays with the block it was cut
// from: split off, it would be a free block with next to no payload.
static constexpr size_t kMinimumBlockSize = 2 * kHeaderSize;

// The top bit of xBlockSize (bit 31 on the chip) marks an allocated block.
// No request may have it set, which also means size + header + alignment
// never wraps around.
static constexpr size_t kBlockAllocatedBit = (size_t)1 << (sizeof(size_t) * 8 - 1);

static const char kMessageOutOfMemory[] = "out of memory";
static const char kMessageZeroSize[] = "malloc(0)";
static const char kMessageInInterrupt[] = "memmgt in ISR";
// A header that is not marked allocated: the kernel-style assertion text,
// the same stop as any other RTOS misuse.
static const char kMessageNotAllocated[] = "FreeRTOS Assert";

typedef struct {
  uint8_t* start;
  size_t size;
} HeapRegion;

typedef struct {
  void* address;
  size_t size;
} FreeBlockEntry;

// Stands in for the board's heap region until the hardware abstraction
// describes its memory map; heap_region_source() is the one place to change.
alignas(kAlignment) static uint8_t heap_arena[kHeapRegionSize];

static BlockLink xStart;    // list head, size 0
static BlockLink* pxEnd;    // end marker, size 0; NULL until set up
static size_t xFreeBytesRemaining;
static size_t xMinimumEverFreeBytesRemaining;
static HeapRegion heap_region;  // the region after alignment

static HeapRegion heap_region_source(void) { return HeapRegion{heap_arena, sizeof heap_arena}; }

static uint8_t* block_payload(BlockLink* block) { return (uint8_t*)block + kHeaderSize; }

static size_t block_size(const BlockLink* block) { return block->xBlockSize & ~kBlockAllocatedBit; }

static size_t block_usable_size(const BlockLink* block) { return block_size(block) - kHeaderSize; }

static bool block_is_allocated(const BlockLink* block) {
  return (block->xBlockSize & kBlockAllocatedBit) != 0 && block->pxNextFreeBlock == NULL;
}

// One free block from the aligned start of the region up to the end marker,
// which sits in the last aligned header position. With the scheduler
// suspended.
static void heap_init(void) {
  HeapRegion region = heap_region_source();
  omek_check(region.start != NULL);
  uintptr_t start = ((uintptr_t)region.start + kAlignmentMask) & ~kAlignmentMask;
  size_t skipped = start - (uintptr_t)region.start;
  omek_check(region.size > skipped + kHeaderSize);
  size_t size = region.size - skipped;
  uintptr_t end = (start + size - kHeaderSize) & ~kAlignmentMask;
  omek_check(end - start > kHeaderSize);

  pxEnd = (BlockLink*)end;
  pxEnd->xBlockSize = 0;
  pxEnd->pxNextFreeBlock = NULL;
  BlockLink* first = (BlockLink*)start;
  first->xBlockSize = end - start;
  first->pxNextFreeBlock = pxEnd;
  xStart.xBlockSize = 0;
  xStart.pxNextFreeBlock = first;
  xFreeBytesRemaining = first->xBlockSize;
  xMinimumEverFreeBytesRemaining = first->xBlockSize;
  heap_region = HeapRegion{(uint8_t*)start, size};
}

// Links a free block into the list in address order, merging it with the
// free block that ends where it starts and with the one that starts where it
// ends. The end marker is never merged.
static void free_list_insert(BlockLink* block) {
  BlockLink* before = &xStart;
  while ((uintptr_t)before->pxNextFreeBlock < (uintptr_t)block) before = before->pxNextFreeBlock;

  if ((uint8_t*)before + before->xBlockSize == (uint8_t*)block) {
    before->xBlockSize += block->xBlockSize;
    block = before;
  }
  BlockLink* after = before->pxNextFreeBlock;
  if ((uint8_t*)block + block->xBlockSize == (uint8_t*)after && after != pxEnd) {
    block->xBlockSize += after->xBlockSize;
    block->pxNextFreeBlock = after->pxNextFreeBlock;
  } else {
    block->pxNextFreeBlock = after;
  }
  if (block != before) before->pxNextFreeBlock = block;
}

// The block size a request of `size` bytes needs: header plus `size`,
// rounded up to the alignment. False for sizes no block can have.
static bool block_size_for_request(size_t size, size_t* wanted) {
  if (size == 0 || (size & kBlockAllocatedBit) != 0) return false;
  // size is below the top bit, so adding fewer than 2 * kHeaderSize cannot wrap.
  *wanted = (size + kHeaderSize + kAlignmentMask) & ~kAlignmentMask;
  return true;
}

// Cuts the tail beyond `wanted` bytes off an unlinked block and frees it,
// when that tail is worth a block of its own.
static void block_split(BlockLink* block, size_t wanted) {
  if (block->xBlockSize - wanted <= kMinimumBlockSize) return;
  BlockLink* rest = (BlockLink*)((uint8_t*)block + wanted);
  omek_check(((uintptr_t)rest & kAlignmentMask) == 0);
  rest->xBlockSize = block->xBlockSize - wanted;
  block->xBlockSize = wanted;
  free_list_insert(rest);
}

// First fit: the lowest free block of at least the wanted size, marked
// allocated; NULL when the request is impossible or nothing fits. With the
// scheduler suspended and the heap set up.
static BlockLink* free_list_take(size_t size) {
  size_t wanted;
  if (!block_size_for_request(size, &wanted) || wanted > xFreeBytesRemaining) return NULL;

  BlockLink* previous = &xStart;
  BlockLink* block = xStart.pxNextFreeBlock;
  while (block->xBlockSize < wanted && block->pxNextFreeBlock != NULL) {
    previous = block;
    block = block->pxNextFreeBlock;
  }
  if (block == pxEnd) return NULL;

  previous->pxNextFreeBlock = block->pxNextFreeBlock;
  block_split(block, wanted);
  xFreeBytesRemaining -= block->xBlockSize;
  if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
    xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
  }
  block->xBlockSize |= kBlockAllocatedBit;
  block->pxNextFreeBlock = NULL;
  return block;
}

// Suspending the scheduler is a thread's act; from a handler it would
// corrupt the kernel's state, so every entry that suspends stops first.
static void stop_in_interrupt(void) {
  if (memmgr_lock_in_interrupt()) omek_crash(kMessageInInterrupt);
}

static void* heap_allocate(size_t size) {
  stop_in_interrupt();
  memmgr_lock_suspend();
  if (pxEnd == NULL) heap_init();
  BlockLink* block = free_list_take(size);
  memmgr_lock_resume();

  if (block == NULL) omek_crash(size == 0 ? kMessageZeroSize : kMessageOutOfMemory);
  uint8_t* payload = block_payload(block);
  omek_check(((uintptr_t)payload & kAlignmentMask) == 0);
  // The whole usable area, not only `size` bytes: the rounding slack may hold
  // a header left behind by coalescing, and realloc copies the old block's
  // whole usable area.
  memset(payload, 0, block_usable_size(block));
  return payload;
}

// True when `p` can be the payload of a block of this heap: aligned, after
// the first header and before the end marker. Reads nothing through `p`.
static bool payload_in_heap(const void* p) {
  uintptr_t address = (uintptr_t)p;
  if (pxEnd == NULL || (address & kAlignmentMask) != 0) return false;
  return address >= (uintptr_t)heap_region.start + kHeaderSize && address < (uintptr_t)pxEnd;
}

// The allocated block whose payload is `p`. Fatal check that `p` lies in the
// heap before its header is read; "FreeRTOS Assert" when the header is not
// that of an allocated block.
static BlockLink* block_of_payload(void* p) {
  omek_check(payload_in_heap(p));
  BlockLink* block = (BlockLink*)((uint8_t*)p - kHeaderSize);
  if (!block_is_allocated(block)) omek_crash(kMessageNotAllocated);
  return block;
}

static void heap_release(void* p) {
  stop_in_interrupt();
  if (p == NULL) return;
  BlockLink* block = block_of_payload(p);

  memmgr_lock_suspend();
  block->xBlockSize &= ~kBlockAllocatedBit;
  // A size that cannot be right means the header was overwritten; linking
  // such a block would spread the damage into the free list.
  omek_assert(block->xBlockSize > kHeaderSize);
  omek_assert((block->xBlockSize & kAlignmentMask) == 0);
  omek_assert(block->xBlockSize <= (uintptr_t)pxEnd - (uintptr_t)block);
  xFreeBytesRemaining += block->xBlockSize;
  memset(block_payload(block), 0, block_usable_size(block));
  free_list_insert(block);
  memmgr_lock_resume();
}

void* omek_malloc(size_t size) { return heap_allocate(size); }

void* omek_calloc(size_t count, size_t size) {
  size_t total;
  // An overflowing product must not become a small block: SIZE_MAX has the
  // top bit set and ends as "out of memory" like any impossible size.
  if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
  return heap_allocate(total);
}

void* omek_realloc(void* p, size_t size) {
  if (size == 0) {
    heap_release(p);
    return NULL;
  }
  if (p == NULL) return heap_allocate(size);
  size_t old_usable = block_usable_size(block_of_payload(p));
  void* copy = heap_allocate(size);
  memcpy(copy, p, old_usable < size ? old_usable : size);
  heap_release(p);
  return copy;
}

void omek_free(void* p) { heap_release(p); }

char* omek_strdup(const char* text) {
  omek_check(text != NULL);
  size_t length = strlen(text);
  char* copy = (char*)heap_allocate(length + 1);
  memcpy(copy, text, length + 1);
  return copy;
}

void* pvPortMalloc(size_t size) { return heap_allocate(size); }

void vPortFree(void* p) { heap_release(p); }

// The board's static pool for memory that is never freed. This board has
// none, so every request falls through to the heap.
static void* pool_allocate(size_t size) {
  (void)size;
  return NULL;
}

void* memmgr_alloc_from_pool(size_t size) {
  void* p = pool_allocate(size);
  if (p != NULL) return p;
  return heap_allocate(size);
}

size_t memmgr_pool_get_free(void) { return 0; }

size_t memmgr_pool_get_max_block(void) { return 0; }

size_t memmgr_get_free_heap(void) { return xFreeBytesRemaining; }

size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }

bool memmgr_heap_is_set_up(void) { return pxEnd != NULL; }

size_t memmgr_get_total_heap(void) {
  omek_assert(pxEnd != NULL);
  return heap_region.size;
}

size_t xPortGetTotalHeapSize(void) { return memmgr_get_total_heap(); }

size_t memmgr_get_minimum_free_heap(void) { return xMinimumEverFreeBytesRemaining; }

size_t xPortGetMinimumEverFreeHeapSize(void) { return xMinimumEverFreeBytesRemaining; }

// The free blocks, excluding the end marker. NULL links only before set-up.
static BlockLink* free_list_first(void) { return xStart.pxNextFreeBlock; }

static bool free_list_is_block(const BlockLink* block) { return block != NULL && block != pxEnd; }

size_t memmgr_heap_get_max_free_block(void) {
  stop_in_interrupt();
  size_t largest = 0;
  memmgr_lock_suspend();
  for (BlockLink* b = free_list_first(); free_list_is_block(b); b = b->pxNextFreeBlock) {
    if (b->xBlockSize > largest) largest = b->xBlockSize;
  }
  memmgr_lock_resume();
  return largest;
}

static size_t free_list_count(void) {
  size_t count = 0;
  for (BlockLink* b = free_list_first(); free_list_is_block(b); b = b->pxNextFreeBlock) ++count;
  return count;
}

static size_t free_list_copy(FreeBlockEntry* table, size_t capacity) {
  size_t filled = 0;
  for (BlockLink* b = free_list_first(); free_list_is_block(b) && filled < capacity;
       b = b->pxNextFreeBlock) {
    table[filled++] = FreeBlockEntry{b, b->xBlockSize};
  }
  return filled;
}

void memmgr_heap_printf_free_blocks(MemmgrPrintFunction print) {
  omek_check(print != NULL);
  stop_in_interrupt();
  memmgr_lock_suspend();
  // Allocating the table can only keep or lower the number of free blocks
  // (a split replaces the block it cuts), so one spare entry is enough; it
  // also makes the very first allocation, which sets the heap up, fit.
  size_t capacity = free_list_count() + 1;
  FreeBlockEntry* table = (FreeBlockEntry*)heap_allocate(capacity * sizeof *table);
  size_t filled = free_list_copy(table, capacity);
  memmgr_lock_resume();

  // Printing may block (a pipe, a UART), so it runs with the scheduler going.
  for (size_t i = 0; i < filled; ++i) {
    print("A %p S %lu\r\n", table[i].address, (unsigned long)table[i].size);
  }
  heap_release(table);
}

void memmgr_heap_reset(uint8_t fill) {
  HeapRegion region = heap_region_source();
  memset(region.start, fill, region.size);
  xStart = BlockLink{NULL, 0};
  pxEnd = NULL;
  xFreeBytesRemaining = 0;
  xMinimumEverFreeBytesRemaining = 0;
  heap_region = HeapRegion{NULL, 0};
}
