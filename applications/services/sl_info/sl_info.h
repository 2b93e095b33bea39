// The SoC information backend: sends the device's property list to the
// host once per boot on channel 9, one 259-byte record per property, only
// the final one marked last, so the host can show the co-processor's
// versions, addresses and security state.
//
// A start-up hook (its own short-lived thread). Owns nothing after it ends.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_FIELD_SIZE 129u  // 128 characters and the terminator

// Channel-9 record, co-processor to host, 259 bytes.
typedef struct {
  char key[SL_INFO_FIELD_SIZE];    // NUL-terminated, cut to 128 characters
  char value[SL_INFO_FIELD_SIZE];  // NUL-terminated, cut to 128 characters
  uint8_t is_last;                 // 1 on the final property
} SlInfoIntercomFrame;

// Copies key and value into `frame`, each cut to 128 characters and
// terminated within its field (the rest of each field zero).
void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last);

void sl_info_on_system_start(void);

#ifdef __cplusplus
}
#endif
