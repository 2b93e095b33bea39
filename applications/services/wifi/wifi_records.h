// The channel-1 (Wi-Fi control) records between the host and the Wi-Fi
// service: requests, responses, the unsolicited link report, and their
// enumerations. Plain packed little-endian layouts shared by the firmware,
// the host tool and the fuzz target; no code, no owner.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  WifiRequestTypeInit = 0,
  WifiRequestTypeScan = 1,
  WifiRequestTypeConnect = 2,
  WifiRequestTypeDisconnect = 3,
  WifiRequestTypeBackendInfo = 4,  // type of the unsolicited link report
  WifiRequestTypeForget = 5,       // defined for the host, not served
  WifiRequestTypeDeinit = 6,       // defined for the host, not served
  WifiRequestTypeMax = 7,
} WifiRequestType;

typedef enum {
  WifiStatusOk = 0,
  WifiStatusError = 1,
  WifiStatusTimeout = 2,
  WifiStatusAlreadyConnected = 3,
  WifiStatusAlreadyDisconnected = 4,
  WifiStatusScanNotPossible = 5,
  WifiStatusAccessPointNotFound = 6,
  WifiStatusAuthenticationFailed = 7,
  WifiStatusConfigurationFailed = 8,
  WifiStatusMax = 9,
} WifiStatus;

typedef enum {
  WifiSecurityModeOpen = 0,
  WifiSecurityModeWpa = 1,
  WifiSecurityModeWpa2 = 2,
  WifiSecurityModeWep = 3,
  WifiSecurityModeWpaWpa2Mixed = 4,
  WifiSecurityModeWpa3 = 5,
  WifiSecurityModeWpa3Transition = 6,
  WifiSecurityModeUnsupported = 7,
  WifiSecurityModeMax = 8,
} WifiSecurityMode;

typedef enum {
  WifiBackendStateDisconnected = 0,
  WifiBackendStateConnected = 1,
  WifiBackendStateReconnecting = 2,
  WifiBackendStateMax = 3,
} WifiBackendState;

#define WIFI_SSID_FIELD_SIZE 34u
#define WIFI_SSID_MAX 32u  // characters used of the SSID field
// The passphrase field holds up to 64 characters; a 64-character
// passphrase fills it and has no terminator.
#define WIFI_PASSPHRASE_FIELD_SIZE 64u
#define WIFI_SCAN_RESULTS_MAX 28u
#define WIFI_REQUEST_SIZE 100u
#define WIFI_RESPONSE_SIZE 1016u

#pragma pack(push, 1)

typedef struct {
  char ssid[WIFI_SSID_FIELD_SIZE];
  char passphrase[WIFI_PASSPHRASE_FIELD_SIZE];
  uint8_t security_mode;  // WifiSecurityMode
} WifiCredentials;

typedef struct {
  WifiCredentials credentials;
} WifiConnectRequest;

typedef struct {
  uint8_t type;  // WifiRequestType
  union {
    WifiConnectRequest connect;  // bytes 1..99; ignored for other types
    uint8_t raw[WIFI_REQUEST_SIZE - 1];
  };
} WifiRequest;

typedef struct {
  char ssid[WIFI_SSID_FIELD_SIZE];  // always NUL-terminated
  uint8_t security_mode;            // WifiSecurityMode
  uint8_t rssi;                     // as the NWP reports it (magnitude of dBm)
} WifiScanResult;

typedef struct {
  WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
  uint8_t count;  // valid entries, 0..28
} WifiScanResults;

typedef struct {
  uint8_t state;  // WifiBackendState
  uint8_t bssid[6];
  uint8_t padding0;
  int32_t rssi;  // dBm
  uint16_t channel;
  uint8_t padding1[2];
} WifiBackendInfo;

typedef struct {
  uint8_t type;    // the WifiRequestType answered, or WifiRequestTypeBackendInfo
  uint8_t status;  // WifiStatus
  uint8_t padding[2];
  union {
    uint8_t hw_address[6];
    WifiScanResults scan_results;
    WifiBackendInfo backend_info;
    uint8_t raw[WIFI_RESPONSE_SIZE - 4];
  };
} WifiResponse;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "WifiRequest is 100 bytes");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "WifiResponse is 1016 bytes");
static_assert(sizeof(WifiScanResult) == 36, "WifiScanResult is 36 bytes");
static_assert(sizeof(WifiBackendInfo) == 16, "WifiBackendInfo is 16 bytes");
static_assert(__builtin_offsetof(WifiRequest, connect.credentials.passphrase) == 35, "passphrase at 35");
static_assert(__builtin_offsetof(WifiRequest, connect.credentials.security_mode) == 99, "security mode at 99");
static_assert(__builtin_offsetof(WifiResponse, scan_results.count) == 1012, "count at 1012");
static_assert(__builtin_offsetof(WifiResponse, backend_info.rssi) == 12, "rssi at 12");
static_assert(__builtin_offsetof(WifiResponse, backend_info.channel) == 16, "channel at 16");
#endif

#ifdef __cplusplus
}
#endif
