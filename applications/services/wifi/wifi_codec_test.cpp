// The channel-1 request check and the conversions between host records and
// the NWP's values, with guard bytes around every field written.
#include "wifi_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a Connect request as the host would lay it out. Whatever the texts leave unfilled stays
// zero from `r{}`, and a text longer than its field is cut there. No terminator is added, so 34
// SSID characters or 64 passphrase characters leave a field without any NUL, which the bounds
// tests depend on.
WifiRequest connect_request(const std::string& ssid, const std::string& passphrase, uint8_t mode) {
  WifiRequest r{};
  r.type = WifiRequestTypeConnect;
  memcpy(r.connect.credentials.ssid, ssid.data(), std::min(ssid.size(), sizeof r.connect.credentials.ssid));
  memcpy(r.connect.credentials.passphrase, passphrase.data(),
         std::min(passphrase.size(), sizeof r.connect.credentials.passphrase));
  r.connect.credentials.security_mode = mode;
  return r;
}

// The mode byte counts only for a Connect: 200 passes with a Scan, while a Connect accepts values
// up to 7 and refuses 8. The size cases sit one byte either side of 100, plus an empty payload.
TEST(WifiCodec, RequestCheckRefusesWrongSizesUnknownTypesAndSecurityModes) {
  struct Case {
    const char* label;
    size_t size;
    uint8_t type;
    uint8_t mode;
    WifiRequestCheck expected;
  } cases[] = {
      {"init", 100, 0, 0, WifiRequestCheckOk},
      {"disconnect", 100, 3, 0, WifiRequestCheckOk},
      {"connect, unsupported mode connects open", 100, 2, 7, WifiRequestCheckOk},
      {"connect, mode 8", 100, 2, 8, WifiRequestCheckBadSecurityMode},
      {"connect, mode 255", 100, 2, 255, WifiRequestCheckBadSecurityMode},
      {"scan ignores the mode byte", 100, 1, 200, WifiRequestCheckOk},
      {"backend info is not a request", 100, 4, 0, WifiRequestCheckUnknownType},
      {"forget is not served", 100, 5, 0, WifiRequestCheckUnknownType},
      {"type 255", 100, 255, 0, WifiRequestCheckUnknownType},
      {"99 bytes", 99, 0, 0, WifiRequestCheckWrongSize},
      {"101 bytes", 101, 0, 0, WifiRequestCheckWrongSize},
      {"empty", 0, 0, 0, WifiRequestCheckWrongSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Larger than the biggest size tried, so the 101-byte case still describes memory that exists.
    uint8_t bytes[128] = {};
    bytes[0] = c.type;
    // The security mode is the last byte of a request: 1 type byte + 34 SSID bytes + 64 passphrase
    // bytes = offset 99.
    bytes[99] = c.mode;
    WifiRequest out;
    // The fill pattern differs from the zeros and types in `bytes`, so an untouched `out` can be
    // told from a copied one.
    memset(&out, 0xA5, sizeof out);
    EXPECT_EQ(wifi_request_check(bytes, c.size, &out), c.expected);
    if (c.expected == WifiRequestCheckWrongSize) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[0], 0xA5) << "nothing copied";
    } else {
      // Refused types and modes are checked here too, because the caller needs the copied type to
      // address its error answer.
      EXPECT_EQ(out.type, c.type);
    }
  }
}

TEST(WifiCodec, StatusDecodingFollowsTheTable) {
  EXPECT_EQ(wifi_decode_sl_status(0), WifiStatusOk);
  EXPECT_EQ(wifi_decode_sl_status(0x10002), WifiStatusScanNotPossible);
  EXPECT_EQ(wifi_decode_sl_status(0x10003), WifiStatusAccessPointNotFound);
  EXPECT_EQ(wifi_decode_sl_status(0x10008), WifiStatusAuthenticationFailed);
  EXPECT_EQ(wifi_decode_sl_status(0x10028), WifiStatusAuthenticationFailed);
  // Includes 0x10001 and 0x10004, direct neighbours of mapped codes, so a decoder that matched a
  // range instead of single values would fail.
  for (sl_status_t other : {1u, 5u, 0x11u, 0x10001u, 0x10004u, 0xFFFFFFFFu}) {
    EXPECT_EQ(wifi_decode_sl_status(other), WifiStatusError) << other;
  }
}

TEST(WifiCodec, SecurityModesMapBothWaysWithEnterpriseUnsupported) {
  struct Pair {
    WifiSecurityMode host;
    sl_wifi_security_t sdk;
  } pairs[] = {{WifiSecurityModeOpen, SL_WIFI_OPEN},         {WifiSecurityModeWpa, SL_WIFI_WPA},
               {WifiSecurityModeWpa2, SL_WIFI_WPA2},         {WifiSecurityModeWep, SL_WIFI_WEP},
               {WifiSecurityModeWpaWpa2Mixed, SL_WIFI_WPA_WPA2_MIXED}, {WifiSecurityModeWpa3, SL_WIFI_WPA3},
               {WifiSecurityModeWpa3Transition, SL_WIFI_WPA3_TRANSITION}};
  // Only modes that survive the round trip are listed. Unsupported encodes to SL_WIFI_OPEN, which
  // decodes to Open, so it is checked one way at a time below.
  for (const Pair& p : pairs) {
    EXPECT_EQ(wifi_encode_security_mode(p.host), p.sdk);
    EXPECT_EQ(wifi_decode_security_mode(p.sdk), p.host);
  }
  EXPECT_EQ(wifi_encode_security_mode(WifiSecurityModeUnsupported), SL_WIFI_OPEN);
  for (int sdk : {4, 5, 9, 10, 11, 200}) {
    EXPECT_EQ(wifi_decode_security_mode(uint32_t(sdk)), WifiSecurityModeUnsupported) << sdk;
  }
  EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeOpen), SL_NET_NO_CREDENTIAL_ID);
  EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeUnsupported), SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID);
  EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeWep), SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID);
}

TEST(WifiCodec, SsidAndPassphraseAreBoundedByTheirFields) {
  // The SSID field is 34 bytes but only 32 characters are used, so 34 characters must come out as
  // the first 32.
  struct Case {
    const char* label;
    std::string ssid;
    size_t ssid_length;
  } cases[] = {{"short", "lab", 3}, {"exactly 32", std::string(32, 'x'), 32}, {"34 without terminator", std::string(34, 'y'), 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WifiRequest r = connect_request(c.ssid, std::string(64, 'p'), WifiSecurityModeWpa2);
    sl_net_wifi_client_profile_t profile;
    // Starting from 0xA5 bytes makes the zero checks below meaningful: a member the builder left
    // unwritten would show the pattern.
    memset(&profile, 0xA5, sizeof profile);
    wifi_build_client_profile(&r.connect.credentials, &profile);
    EXPECT_EQ(profile.config.ssid.length, c.ssid_length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(profile.config.ssid.value), c.ssid_length), c.ssid.substr(0, c.ssid_length));
    // With "lab" this covers every byte from index 3 up; with 32 characters it checks whatever
    // lies beyond them in the SDK's array.
    for (size_t i = c.ssid_length; i < sizeof profile.config.ssid.value; i++) EXPECT_EQ(profile.config.ssid.value[i], 0);
    EXPECT_EQ(profile.config.security, SL_WIFI_WPA2);
    EXPECT_EQ(profile.config.credential_id, SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID);
    EXPECT_EQ(profile.config.channel.channel, 0);
    EXPECT_EQ(profile.config.client_options, 0u);
    // 64 characters fill the field: no terminator, and the length stops there.
    EXPECT_EQ(wifi_passphrase_length(&r.connect.credentials), 64u);
  }
  WifiRequest r = connect_request("lab", "secret", WifiSecurityModeOpen);
  EXPECT_EQ(wifi_passphrase_length(&r.connect.credentials), 6u);
}

TEST(WifiCodec, ScanEntriesAreAlwaysTerminated) {
  sl_wifi_extended_scan_result_t result{};
  memset(result.ssid, 'z', sizeof result.ssid);  // no terminator from the NWP
  result.security_mode = SL_WIFI_WPA2_ENTERPRISE;
  result.rssi = 57;
  WifiScanResult entry;
  // The pattern leaves no accidental NUL in the entry, so a terminator found below was written by
  // the fill.
  memset(&entry, 0xA5, sizeof entry);
  wifi_fill_scan_result(&entry, &result);
  // The string is built up to the first NUL, so this equality also proves that the text ends after
  // 32 characters.
  EXPECT_EQ(std::string(entry.ssid), std::string(32, 'z'));
  EXPECT_EQ(entry.ssid[32], 0);
  // The last byte of the 34-byte field must be cleared as well, not just the terminator at 32, or
  // old memory would travel to the host.
  EXPECT_EQ(entry.ssid[33], 0);
  EXPECT_EQ(entry.security_mode, WifiSecurityModeUnsupported);
  EXPECT_EQ(entry.rssi, 57);
}

}  // namespace
