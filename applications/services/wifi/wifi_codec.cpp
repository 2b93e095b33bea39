// Channel-1 records <-> SDK values; the check of host requests.
#include "wifi_codec.h"

#include <string.h>

#include "omek_check.h"

// On a wrong size the output is left untouched. For the other refusals it holds the full record,
// which lets the service answer with the type it received.
WifiRequestCheck wifi_request_check(const void* data, size_t size, WifiRequest* out) {
  if (data == NULL || size != sizeof(WifiRequest)) return WifiRequestCheckWrongSize;
  memcpy(out, data, sizeof *out);
  return wifi_request_validate(out);
}

// Separate from the size check so the service can repeat it on a queued request. The security mode
// is looked at only for Connect, since other requests do not use those bytes.
WifiRequestCheck wifi_request_validate(const WifiRequest* request) {
  if (request->type > WifiRequestTypeDisconnect) return WifiRequestCheckUnknownType;
  if (request->type == WifiRequestTypeConnect && request->connect.credentials.security_mode >= WifiSecurityModeMax)
    return WifiRequestCheckBadSecurityMode;
  return WifiRequestCheckOk;
}

const char* wifi_request_check_name(WifiRequestCheck check) {
  switch (check) {
    case WifiRequestCheckOk: return "ok";
    case WifiRequestCheckWrongSize: return "wrong size";
    case WifiRequestCheckUnknownType: return "unknown request type";
    case WifiRequestCheckBadSecurityMode: return "security mode out of range";
  }
  return "?";
}

// Reduces SDK codes to the few outcomes the host knows. A wrong key and a failed join look the
// same to it, and a code without its own case, such as SL_STATUS_NOT_INITIALIZED, becomes
// WifiStatusError.
WifiStatus wifi_decode_sl_status(sl_status_t status) {
  switch (status) {
    case SL_STATUS_OK: return WifiStatusOk;
    case SL_STATUS_SI91X_SCAN_NOT_POSSIBLE: return WifiStatusScanNotPossible;
    case SL_STATUS_SI91X_NO_AP_FOUND: return WifiStatusAccessPointNotFound;
    case SL_STATUS_SI91X_INVALID_PSK:
    case SL_STATUS_SI91X_JOIN_FAILURE: return WifiStatusAuthenticationFailed;
    default: return WifiStatusError;
  }
}

sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
  switch (mode) {
    case WifiSecurityModeOpen: return SL_WIFI_OPEN;
    case WifiSecurityModeWpa: return SL_WIFI_WPA;
    case WifiSecurityModeWpa2: return SL_WIFI_WPA2;
    case WifiSecurityModeWep: return SL_WIFI_WEP;
    case WifiSecurityModeWpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
    case WifiSecurityModeWpa3: return SL_WIFI_WPA3;
    case WifiSecurityModeWpa3Transition: return SL_WIFI_WPA3_TRANSITION;
    case WifiSecurityModeUnsupported: return SL_WIFI_OPEN;
    case WifiSecurityModeMax: break;
  }
  // Reached only by a mode that skipped wifi_request_validate, so callers must validate first.
  omek_crash("Invalid WifiSecurityMode");
}

// Unlike the encoder this must accept any number, because the value comes from a scanned network
// and not from a checked request.
WifiSecurityMode wifi_decode_security_mode(uint32_t security) {
  switch (security) {
    case SL_WIFI_OPEN: return WifiSecurityModeOpen;
    case SL_WIFI_WPA: return WifiSecurityModeWpa;
    case SL_WIFI_WPA2: return WifiSecurityModeWpa2;
    case SL_WIFI_WEP: return WifiSecurityModeWep;
    case SL_WIFI_WPA_WPA2_MIXED: return WifiSecurityModeWpaWpa2Mixed;
    case SL_WIFI_WPA3: return WifiSecurityModeWpa3;
    case SL_WIFI_WPA3_TRANSITION: return WifiSecurityModeWpa3Transition;
    case SL_WIFI_WPA_ENTERPRISE:
    case SL_WIFI_WPA2_ENTERPRISE:
    case SL_WIFI_WPA3_ENTERPRISE:
    case SL_WIFI_WPA3_TRANSITION_ENTERPRISE: return WifiSecurityModeUnsupported;
  }
  // A byte from the air: whatever the NWP does not define is unsupported.
  return WifiSecurityModeUnsupported;
}

sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode) {
  return mode == WifiSecurityModeOpen ? SL_NET_NO_CREDENTIAL_ID : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
}

void wifi_encode_ssid(sl_wifi_ssid_t* ssid, const char* text) {
  // Stops at WIFI_SSID_MAX, so a name without a terminator is cut there. "home" gives length 4
  // with the rest zero; a name of full length has no terminator and relies on the length field.
  size_t length = strnlen(text, WIFI_SSID_MAX);
  memset(ssid, 0, sizeof *ssid);
  memcpy(ssid->value, text, length);
  ssid->length = (uint8_t)length;
}

// The bound lets a passphrase fill the whole field without a terminator.
size_t wifi_passphrase_length(const WifiCredentials* credentials) {
  return strnlen(credentials->passphrase, WIFI_PASSPHRASE_FIELD_SIZE);
}

// Leaves out the passphrase; the profile holds only the id under which wifi_store_credentials
// saves it.
void wifi_build_client_profile(const WifiCredentials* credentials, sl_net_wifi_client_profile_t* profile) {
  WifiSecurityMode mode = (WifiSecurityMode)credentials->security_mode;
  memset(profile, 0, sizeof *profile);
  profile->config.security = wifi_encode_security_mode(mode);
  profile->config.credential_id = wifi_get_credential_id(mode);
  wifi_encode_ssid(&profile->config.ssid, credentials->ssid);
}

void wifi_fill_scan_result(WifiScanResult* entry, const sl_wifi_extended_scan_result_t* result) {
  // Zeroing supplies the terminator for the name and keeps old bytes out of the record sent to the
  // host.
  memset(entry, 0, sizeof *entry);
  // 32 characters at most: the 34-byte field always keeps a terminator,
  // whatever the NWP's own field holds.
  memcpy(entry->ssid, result->ssid, strnlen((const char*)result->ssid, WIFI_SSID_MAX));
  entry->security_mode = (uint8_t)wifi_decode_security_mode(result->security_mode);
  entry->rssi = result->rssi;
}
