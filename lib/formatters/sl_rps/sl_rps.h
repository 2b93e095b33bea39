// Formatting of the network processor's firmware version record for people
// and for the device-information list. Threads only (formats into a heap
// string). Owns nothing.
#pragma once

#include <stdint.h>

#include "omek_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// The NWP firmware version as the vendor SDK reports it, 8 bytes.
typedef struct {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;
  uint8_t security;
  uint8_t rom_id;
  uint8_t chip_id;
  uint8_t customer_id;
} SlRpsNwpVersion;

// Replaces `string` with the version as "%x%x.%u.%u.%u.%u.%u.%u" of
// (chip_id, rom_id, major, minor, security, patch, customer_id, build):
// chip 1, ROM 0xB, 2.14, security 0, patch 5, customer 0, build 6 gives
// "1b.2.14.0.5.0.6". Fatal checks: both pointers non-null.
void sl_rps_format_nwp_version(OmekString* string, const SlRpsNwpVersion* data);

#ifdef __cplusplus
}
#endif
