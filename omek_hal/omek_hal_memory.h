// The device's memory regions and heap accounting mode. Any context.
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
