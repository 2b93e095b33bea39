#include "omek_hal_memory.h"

#include "omek_check.h"

// The board's heap region, as the chip's linker script reserves it after the
// static data (205172 bytes on this device).
static constexpr size_t kHeapRegionSize = 205172;
alignas(8) static uint8_t heap_region[kHeapRegionSize];

OmekHalMemoryRegion omek_hal_memory_get_region(uint32_t index) {
  omek_check(index == OmekHalMemoryRegionIdHeap);
  return OmekHalMemoryRegion{heap_region, sizeof heap_region};
}

void* omek_hal_memory_alloc(size_t) { return nullptr; }
size_t omek_hal_memory_get_free(void) { return 0; }
size_t omek_hal_memory_max_pool_block(void) { return 0; }
