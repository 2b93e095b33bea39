// Arbitrary channel-1 payloads from the host into the Wi-Fi service's
// request check and, for what it accepts, everything the Connect request
// builds from host bytes before the NWP sees them: the client profile (SSID
// bounded to 32 characters, the security value and credential id) and the
// passphrase length (64 at most: a full field has no terminator). The check
// must agree with the rules written out here, a refused payload of the
// wrong size must leave the output untouched, and nothing may be read past
// the payload or the record. The same bytes also go in as a scan result and
// a status from the NWP.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wifi_codec.h"
#include "fuzz_check.h"

// The same bytes as what the NWP reports from the air: a scan result (the
// host's entry keeps a terminated SSID of 32 characters at most and a
// defined security mode) and an SDK status (always one of ours).
static void check_nwp_values(const uint8_t* data, size_t size) {
  sl_wifi_extended_scan_result_t result;
  memset(&result, 0xA5, sizeof result);
  memcpy(&result, data, size < sizeof result ? size : sizeof result);
  WifiScanResult entry;
  wifi_fill_scan_result(&entry, &result);
  size_t ssid_length = strnlen(entry.ssid, sizeof entry.ssid);
  FUZZ_CHECK(ssid_length <= WIFI_SSID_MAX);
  FUZZ_CHECK(memcmp(entry.ssid, result.ssid, ssid_length) == 0);
  FUZZ_CHECK(entry.security_mode < WifiSecurityModeMax);
  FUZZ_CHECK(entry.rssi == result.rssi);
  if (size >= sizeof(sl_status_t)) {
    sl_status_t status;
    memcpy(&status, data, sizeof status);
    WifiStatus decoded = wifi_decode_sl_status(status);
    FUZZ_CHECK(decoded < WifiStatusMax && (decoded == WifiStatusOk) == (status == SL_STATUS_OK));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_nwp_values(data, size);
  uint8_t* payload = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (size) memcpy(payload, data, size);

  WifiRequest guard[3];
  memset(guard, 0x5A, sizeof guard);
  WifiRequestCheck check = wifi_request_check(payload, size, &guard[1]);
  FUZZ_CHECK(wifi_request_check_name(check) != nullptr);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(guard);
  for (size_t i = 0; i < sizeof(WifiRequest); i++) FUZZ_CHECK(raw[i] == 0x5A);
  for (size_t i = 2 * sizeof(WifiRequest); i < sizeof guard; i++) FUZZ_CHECK(raw[i] == 0x5A);

  if (size != sizeof(WifiRequest)) {
    FUZZ_CHECK(check == WifiRequestCheckWrongSize);
    for (size_t i = 0; i < sizeof guard; i++) FUZZ_CHECK(raw[i] == 0x5A);
    free(payload);
    return 0;
  }
  FUZZ_CHECK(memcmp(&guard[1], payload, sizeof(WifiRequest)) == 0);
  uint8_t type = payload[0];
  uint8_t mode = payload[99];
  WifiRequestCheck expected = type > 3                  ? WifiRequestCheckUnknownType
                              : type == 2 && mode >= 8 ? WifiRequestCheckBadSecurityMode
                                                       : WifiRequestCheckOk;
  FUZZ_CHECK(check == expected);

  if (check == WifiRequestCheckOk && type == WifiRequestTypeConnect) {
    const WifiCredentials* credentials = &guard[1].connect.credentials;
    sl_net_wifi_client_profile_t profile;
    wifi_build_client_profile(credentials, &profile);
    size_t ssid_length = strnlen(credentials->ssid, 32);
    FUZZ_CHECK(profile.config.ssid.length == ssid_length);
    FUZZ_CHECK(memcmp(profile.config.ssid.value, credentials->ssid, ssid_length) == 0);
    for (size_t i = ssid_length; i < sizeof profile.config.ssid.value; i++) FUZZ_CHECK(profile.config.ssid.value[i] == 0);
    FUZZ_CHECK(profile.config.credential_id == (mode == 0 ? SL_NET_NO_CREDENTIAL_ID : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID));
    FUZZ_CHECK(profile.config.security <= SL_WIFI_WPA3_TRANSITION);
    size_t passphrase_length = wifi_passphrase_length(credentials);
    FUZZ_CHECK(passphrase_length <= 64);
    FUZZ_CHECK(passphrase_length == 64 || credentials->passphrase[passphrase_length] == 0);
  }
  // The NWP's security byte of a scan result, from the air, is one of them.
  FUZZ_CHECK(wifi_decode_security_mode(mode) < WifiSecurityModeMax);
  free(payload);
  return 0;
}
