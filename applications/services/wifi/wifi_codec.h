// Conversions between the channel-1 records and the network processor's
// SDK values, and the check of a request from the host. Pure functions:
// any context may call them; they own nothing and keep no state.
#pragma once

#include <stddef.h>

#include "sl_nwp.h"
#include "wifi_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  WifiRequestCheckOk = 0,
  WifiRequestCheckWrongSize = 1,          // the payload is not exactly 100 bytes
  WifiRequestCheckUnknownType = 2,        // not Init, Scan, Connect or Disconnect
  WifiRequestCheckBadSecurityMode = 3,    // a Connect with a security mode above Unsupported
} WifiRequestCheck;

// Checks one channel-1 payload. Ok: `out` holds a copy of the request.
// WrongSize: `out` is untouched. UnknownType, BadSecurityMode: `out` holds
// the copy (its type is answered with an error).
WifiRequestCheck wifi_request_check(const void* data, size_t size, WifiRequest* out);
// The same checks of a request already copied (its size is right).
WifiRequestCheck wifi_request_validate(const WifiRequest* request);
const char* wifi_request_check_name(WifiRequestCheck check);

// sl_status_t -> WifiStatus: 0 Ok, 0x10002 ScanNotPossible, 0x10003
// AccessPointNotFound, 0x10008 and 0x10028 AuthenticationFailed, else Error.
WifiStatus wifi_decode_sl_status(sl_status_t status);

// Host security mode -> SDK value; Unsupported connects as open. `mode`
// must be below WifiSecurityModeMax (a checked request).
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
// SDK value -> host value; enterprise types, and any value the SDK does not
// define, are Unsupported. Takes the raw value: a byte from the air that is
// no sl_wifi_security_t must not be held in one.
WifiSecurityMode wifi_decode_security_mode(uint32_t security);
// Open: no credential (0); every other mode: the default client credential (1).
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode);

// Copies the SSID text of a field of WIFI_SSID_FIELD_SIZE bytes: at most 32
// characters, stopping at the first NUL; the rest of `ssid` is zero.
void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text);
// The characters of the passphrase field before the first NUL, at most 64.
size_t wifi_passphrase_length(const WifiCredentials* credentials);
// The client profile of a checked Connect: SSID, security and credential id,
// everything else zero (any channel and BSSID, infrastructure, no options).
void wifi_build_client_profile(const WifiCredentials* credentials, sl_net_wifi_client_profile_t* profile);
// Fills a scan entry from an SDK result: an SSID of at most 32 characters,
// always terminated, the decoded security and the NWP's RSSI byte.
void wifi_fill_scan_result(WifiScanResult* entry, const sl_wifi_extended_scan_result_t* result);

#ifdef __cplusplus
}
#endif
