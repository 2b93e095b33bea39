// The device's memory regions and heap accounting mode. Any context. The
// board has one region, the heap; there is no separate memory pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum {
  OmekHalMemoryRegionIdHeap = 0,
} OmekHalMemoryRegionId;

typedef struct {
  void* start;
  size_t size;
} OmekHalMemoryRegion;

typedef enum {
  OmekHalMemoryHeapTrackModeNone = 0,
  OmekHalMemoryHeapTrackModeMain = 1,
  OmekHalMemoryHeapTrackModeTree = 2,
  OmekHalMemoryHeapTrackModeAll = 3,
} OmekHalMemoryHeapTrackMode;

// How threads account their heap use: None on this target.
OmekHalMemoryHeapTrackMode omek_hal_memory_get_heap_track_mode(void);

// Region `index`: only OmekHalMemoryRegionIdHeap, the linker's heap region
// (the heap allocator's arena). Fatal check: index 0.
OmekHalMemoryRegion omek_hal_memory_get_region(uint32_t index);

// No separate pool on this board: alloc returns NULL, the figures are 0.
void* omek_hal_memory_alloc(size_t size);
size_t omek_hal_memory_get_free(void);
size_t omek_hal_memory_max_pool_block(void);
