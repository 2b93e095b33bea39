// The firmware heap: one first-fit allocator over an address-ordered free list
// with coalescing, serving the runtime, the services, the RTOS and the
// libraries pointed at it. Allocation never returns NULL (exhaustion is a
// fatal stop) and always zero-fills; freed memory is wiped.
// Any thread may call it, before or after the scheduler starts; interrupts
// may not (a fatal stop). It owns the heap region and the allocator state;
// every block belongs to its caller until freed.
//
// Structure. memmgr.cpp holds the allocator itself (region, first fit,
// splitting, coalescing, statistics, listing) and makes no RTOS call of its
// own: it reaches the scheduler and the interrupt state only through the
// three functions of memmgr_internal.h (suspend, resume, "in an
// interrupt?"). memmgr_lock.cpp implements those on the RTOS and the core
// registers; the unit test links memmgr.cpp with its own stand-ins instead.
//
// Names. The firmware-side malloc family is omek_malloc, omek_calloc,
// omek_realloc, omek_free and omek_strdup. They do not replace the C
// library's malloc/free: in the simulator the process's own allocator stays
// with the host, and firmware code calls these names (or pvPortMalloc and
// vPortFree, the names the RTOS uses) explicitly.
//
// Per-thread accounting of live allocations is not built: no thread is
// accounted on this target, so the thread-trace entry points are absent.

#ifndef VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_H
#define VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Allocation. Every allocating call returns `size` zeroed bytes aligned to 8,
// never NULL. Fatal stops: "memmgt in ISR" when called from an interrupt,
// "malloc(0)" for a zero size, "out of memory" when no free block is large
// enough or the size is impossible (top bit of size_t set, overflow).

// `size` zeroed bytes.
void* omek_malloc(size_t size);

// `count` x `size` zeroed bytes. A product that overflows size_t is
// "out of memory"; a zero product is "malloc(0)".
void* omek_calloc(size_t count, size_t size);

// With `size` 0: frees `p` and returns NULL. With `p` NULL: omek_malloc.
// Otherwise returns a new block of `size` bytes holding the old contents up
// to the smaller of the old block's usable size and `size` (the rest is
// zero) and frees `p`. `p` is checked as omek_free checks it.
void* omek_realloc(void* p, size_t size);

// Returns `p`'s block to the heap and wipes its bytes. NULL is ignored.
// Fatal stops: "memmgt in ISR" from an interrupt (even for NULL); a failed
// omek_check when `p` is not the start of a block inside the heap (checked
// before anything is read through `p`); "FreeRTOS Assert" when the block is
// not marked allocated (double free, interior pointer).
void omek_free(void* p);

// A heap copy of `text` including its terminator. Fatal check: `text` is
// not NULL.
char* omek_strdup(const char* text);

// The same allocator under the names the RTOS port expects.
void* pvPortMalloc(size_t size);
void vPortFree(void* p);

// Memory that is never freed (idle and timer task memory, service threads):
// taken from the board's static pool when it has one, otherwise from the
// heap like omek_malloc. The board has no static pool, so every request goes
// to the heap (and such a block may still be given to omek_free).
void* memmgr_alloc_from_pool(size_t size);

// The static pool's free bytes and largest block: 0 (no pool on this board).
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

// ---------------------------------------------------------------------------
// Statistics. The counters are plain reads; the heap is set up by its first
// allocation, so before that the free and minimum figures are 0.

// Bytes in free blocks, headers included.
size_t memmgr_get_free_heap(void);
size_t xPortGetFreeHeapSize(void);

// Whether the first allocation has set the heap up yet.
bool memmgr_heap_is_set_up(void);

// Size of the heap region. Fatal assertion: the heap has been set up.
size_t memmgr_get_total_heap(void);
size_t xPortGetTotalHeapSize(void);

// Lowest value the free-bytes figure has ever had.
size_t memmgr_get_minimum_free_heap(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Size of the largest free block, header included (0 before set-up). Walks
// the free list with the scheduler suspended. Fatal stop "memmgt in ISR"
// from an interrupt.
size_t memmgr_heap_get_max_free_block(void);

// ---------------------------------------------------------------------------
// Listing.

// A printf-shaped output: the firmware's printf, or a test's recorder.
typedef int (*MemmgrPrintFunction)(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints every free block, one call of `print` per block in address order,
// with the format "A %p S %lu\r\n": the block header's address (the
// firmware's %p prints it as 8 upper-case hexadecimal digits) and the block
// size including the header, as unsigned long. The list is copied into a
// table on the heap with the scheduler suspended and printed after resuming,
// so `print` may block or allocate; the lines are a snapshot taken after the
// table itself was allocated. Fatal check: `print` is not NULL; fatal stop
// "memmgt in ISR" from an interrupt.
void memmgr_heap_printf_free_blocks(MemmgrPrintFunction print);

#ifdef __cplusplus
}
#endif

#endif  // VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_H
