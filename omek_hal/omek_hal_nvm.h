// The retained boot mode and fault slot. Any context.
#pragma once

typedef enum {
  OmekHalRtcBootModeDummy = 0,
} OmekHalNvmBootMode;

// The boot mode kept across resets: always OmekHalRtcBootModeDummy here.
OmekHalNvmBootMode omek_hal_nvm_get_boot_mode(void);
// Where a rebooting fatal stop leaves its text; this target keeps none.
void omek_hal_nvm_set_fault_data(const char* value);
