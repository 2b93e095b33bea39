/*
 * Gathers device facts and hands them to the caller's callback as key/value pairs.
 * omek_hal_info_get allocates three strings, lets a bounded retry loop fill them from the network
 * processor, then emits version, radio, boot record and enclave values through one property
 * context and frees the strings. Boot record bytes come through a single bounds-checked accessor,
 * and their flags become string literals that need no freeing. The three strings must be allocated
 * before they are read into, because a read only replaces their text.
 */
#include "omek_hal_info.h"

#include "crypto_backup.h"
#include "omek_check.h"
#include "omek_log.h"
#include "omek_record.h"
#include "sl_nwp.h"
#include "sl_rps.h"
#include "version.h"

#define TAG "OmekHalInfo"

namespace {

// The retry loop adds no delay of its own, so the total wait is set by how long the failing reads
// take.
constexpr int kNwpAttempts = 10;

// A byte of the master boot record.
uint8_t mbr(uint32_t offset) {
  // Checked before indexing, so an offset past the record stops here instead of reading the flash
  // beyond it.
  omek_check(offset < SL_SI91X_MBR_SIZE);
  return sl_si91x_mbr()[offset];
}

const char* bit(uint32_t offset, unsigned b) { return (mbr(offset) >> b) & 1u ? "true" : "false"; }
// For bits that switch something off when set: with 0x162 holding 4, bit 2 gives "false" and bit 4
// gives "true".
const char* bit_clear(uint32_t offset, unsigned b) { return (mbr(offset) >> b) & 1u ? "false" : "true"; }

// The BLE stack delivers its address lowest byte first, so that caller asks for the reversed
// order; the Wi-Fi address is already in print order.
void format_mac(OmekString* s, const uint8_t* b, bool reversed) {
  if (reversed)
    omek_string_printf(s, "%02x:%02x:%02x:%02x:%02x:%02x", b[5], b[4], b[3], b[2], b[1], b[0]);
  else
    omek_string_printf(s, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// One attempt: the three reads in turn, stopping at the first failure.
bool read_nwp_once(OmekHalInfoNwp* info) {
  sl_wifi_firmware_version_t v{};
  if (sl_wifi_get_firmware_version(&v) != SL_STATUS_OK) return false;
  // The fields are positional and their order differs from the printed one, so keep it in step
  // with the struct. The build number is cut to its low eight bits: 262 would become 6.
  SlRpsNwpVersion rps{v.major, v.minor, v.patch_num, uint8_t(v.build_num), v.security_version,
                      v.rom_id, v.chip_id, v.customer_id};
  // Stored before the addresses are read, so the version survives even if a later read in this
  // attempt fails.
  sl_rps_format_nwp_version(info->firmware_version, &rps);
  uint8_t ble[6];
  if (rsi_bt_get_local_device_address(ble) != 0) return false;
  format_mac(info->mac_ble, ble, true);
  sl_mac_address_t mac;
  if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) return false;
  format_mac(info->mac_wifi, mac.octet, false);
  return true;
}

}  // namespace

// "unknown" is the fallback text that stays when a read never succeeds. The old pointers are
// overwritten unread, so `info` must not already own strings.
void omek_hal_info_nwp_alloc(OmekHalInfoNwp* info) {
  omek_check(info);
  info->firmware_version = omek_string_alloc_set_str("unknown");
  info->mac_ble = omek_string_alloc_set_str("unknown");
  info->mac_wifi = omek_string_alloc_set_str("unknown");
}

// The pointers are left as they were, so the struct needs a new alloc before it is used again.
void omek_hal_info_nwp_free(OmekHalInfoNwp* info) {
  omek_check(info);
  omek_string_free(info->firmware_version);
  omek_string_free(info->mac_ble);
  omek_string_free(info->mac_wifi);
}

void omek_hal_info_get_nwp(OmekHalInfoNwp* info) {
  omek_check(info);
  omek_record_open("wifi");
  bool complete = false;
  // Every retry starts again from the version read, even if the previous attempt failed only at
  // the last address.
  for (int attempt = 0; attempt < kNwpAttempts && !complete; ++attempt) complete = read_nwp_once(info);
  if (!complete) OMEK_LOG_E(TAG, "Failed to get NWP info");
  omek_record_close("wifi");
}

void omek_hal_info_get_api_version(int* major, int* minor) {
  omek_check(major);
  omek_check(minor);
  *major = 0;
  *minor = 0;
}

const char* omek_hal_info_get_encryption_mode(uint32_t mode) {
  switch (mode) {
    case 0: return "none";
    case 1: return "ctr";
    case 2: return "xts";
    default: return "unknown";
  }
}

void omek_hal_info_get(PropertyValueCallback out, char sep, void* context) {
  omek_check(out);
  omek_check(sep != '\0');
  OmekHalInfoNwp nwp;
  omek_hal_info_nwp_alloc(&nwp);
  omek_hal_info_get_nwp(&nwp);
  int major = 0, minor = 0;
  omek_hal_info_get_api_version(&major, &minor);
  // Selects between the four-part and three-part forms of the commit and branch keys below.
  bool dotted = sep == '.';

  // Positional: key buffer, value buffer, callback, separator, last flag, caller's context. Both
  // buffers are reused by each property.
  PropertyValueContext ctx{omek_string_alloc(), omek_string_alloc(), out, sep, false, context};
  // The number gives how many key parts follow, and the value comes after them; a wrong count
  // would take the value for a key part or the reverse.
  if (dotted) property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "hash", version_get_githash(nullptr));
  else property_value_out(&ctx, nullptr, 3, "sl", "firmware", "commit", version_get_githash(nullptr));
  property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "dirty",
                     version_get_dirty_flag(nullptr) ? "true" : "false");
  if (dotted) property_value_out(&ctx, nullptr, 4, "sl", "firmware", "branch", "name", version_get_gitbranch(nullptr));
  else property_value_out(&ctx, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(nullptr));
  property_value_out(&ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(nullptr));
  property_value_out(&ctx, nullptr, 3, "sl", "firmware", "builddate", version_get_builddate(nullptr));
  property_value_out(&ctx, "%d", 3, "sl", "firmware", "target", int(version_get_target(nullptr)));
  property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "major", major);
  property_value_out(&ctx, "%d", 4, "sl", "firmware", "api", "minor", minor);
  property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(nullptr));
  property_value_out(&ctx, nullptr, 4, "sl", "firmware", "origin", "git", version_get_git_origin(nullptr));
  property_value_out(&ctx, nullptr, 3, "sl", "wifi", "mac", omek_string_get_cstr(nwp.mac_wifi));
  property_value_out(&ctx, nullptr, 3, "sl", "ble", "mac", omek_string_get_cstr(nwp.mac_ble));
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "firmware", omek_string_get_cstr(nwp.firmware_version));
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "antirollback", bit(0x151, 7));
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "signature", bit(0x152, 0));
  // The mode fills bits 1 and 2, so the shift and mask drop its neighbours; of the four possible
  // values, 3 reads "unknown".
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "encrypt", omek_hal_info_get_encryption_mode((mbr(0x157) >> 1) & 3u));
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "secureboot", bit(0x151, 6));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "antirollback", bit(0x152, 1));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "signature", bit(0x152, 2));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "encrypt", bit(0x159, 5));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "secureboot", bit(0x159, 4));
  // Here the mode sits in bits 4 and 5.
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "encryptionmode",
                     omek_hal_info_get_encryption_mode((mbr(0x165) >> 4) & 3u));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "accessfromtass", bit_clear(0x162, 4));
  property_value_out(&ctx, nullptr, 3, "sl", "m4", "debug", bit_clear(0x162, 2));
  property_value_out(&ctx, nullptr, 3, "sl", "enclave", "valid", crypto_backup_verify_enclave() ? "true" : "false");
  property_value_out(&ctx, nullptr, 3, "sl", "nwp", "debug", bit_clear(0x15F, 4));
  // Must stay directly before the final property; anything added to the list belongs above this
  // line.
  ctx.last = true;
  property_value_out(&ctx, "%02x", 3, "sl", "mbr", "variant", unsigned(mbr(0x194)));
  omek_string_free(ctx.key);
  omek_string_free(ctx.value);
  // Freed last because the emissions above pass pointers into these strings.
  omek_hal_info_nwp_free(&nwp);
}
