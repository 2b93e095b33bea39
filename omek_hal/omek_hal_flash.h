// The application core's flash layout: where the flash starts and where the
// free flash after the firmware image begins. Any context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMEK_HAL_FLASH_BASE 0x8000000u

// 0x8000000.
uint32_t omek_hal_flash_get_base(void);
// First address after the image (the linker's __free_flash_start__).
uint32_t omek_hal_flash_get_free_end_address(void);

#ifdef __cplusplus
}
#endif
