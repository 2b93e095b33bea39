// Device and firmware information: this firmware's version record, the
// network processor's firmware version and addresses, the chip's security
// configuration from its master boot record, and the crypto enclave's state,
// as an ordered list of key/value properties whose keys begin with "sl".
//
// Threads only: reading the NWP waits for the record "wifi" (the NWP's
// start-up attempt) and formats into heap strings. Owns nothing between
// calls; the caller owns an OmekHalInfoNwp and its strings.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "omek_string.h"
#include "property.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the NWP says about itself; each string reads "unknown" until filled.
typedef struct {
  OmekString* firmware_version;
  OmekString* mac_ble;
  OmekString* mac_wifi;
} OmekHalInfoNwp;

// The chip's master boot record (read-only flash) and the offsets read.
#define OMEK_HAL_INFO_MBR_ADDRESS 0x081F0000u

// Emits the 27 properties in their fixed order through `out` with
// `context`; keys are joined with `sep`. With '.' the first and third keys
// are "sl.firmware.commit.hash" and "sl.firmware.branch.name"; with any other
// separator they lose their last part ("sl_firmware_commit",
// "sl_firmware_branch"). Only the last property (sl.mbr.variant) is emitted
// with `last` true. Fatal checks: `out` non-null, `sep` not NUL.
void omek_hal_info_get(PropertyValueCallback out, char sep, void* context);

// The information API's version: 0.0.
void omek_hal_info_get_api_version(int* major, int* minor);

// The text of an encryption mode: 0 "none", 1 "ctr", 2 "xts", else "unknown".
const char* omek_hal_info_get_encryption_mode(uint32_t mode);

// Fills `info` (strings allocated by omek_hal_info_nwp_alloc) from the NWP:
// waits for the record "wifi", then up to 10 attempts, each reading the
// firmware version, the BLE address and the Wi-Fi MAC and stopping at its
// first failing read; stops at the first complete attempt. After 10 failed
// attempts logs "Failed to get NWP info" once and keeps what was read.
void omek_hal_info_get_nwp(OmekHalInfoNwp* info);
void omek_hal_info_nwp_alloc(OmekHalInfoNwp* info);
void omek_hal_info_nwp_free(OmekHalInfoNwp* info);

// sl.enclave.valid is the crypto backup's enclave check
// (crypto_backup_verify_enclave, crypto_backup.h): true when every
// provisioned key is present once and the AES keys still encrypt correctly.

#ifdef __cplusplus
}
#endif
