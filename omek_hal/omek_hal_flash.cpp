#include "omek_hal_flash.h"

// The simulated board has no image in flash; it reserves the first 2 MiB
// for one, where the chip's linker script would place __free_flash_start__
// right after the image.
static constexpr uint32_t kFreeFlashStart = OMEK_HAL_FLASH_BASE + 0x200000u;

uint32_t omek_hal_flash_get_base(void) { return OMEK_HAL_FLASH_BASE; }

uint32_t omek_hal_flash_get_free_end_address(void) { return kFreeFlashStart; }
