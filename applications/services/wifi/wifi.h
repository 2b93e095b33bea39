// The Wi-Fi service ("WifiSrv"): runs the network processor's station for
// the host. It starts the NWP, answers the host's requests on channel 1
// (Init, Scan, Connect, Disconnect), turns the NWP's module-state reports
// into the backend state (Disconnected, Connected, Reconnecting), reports
// the link to the host every 15000 ms while associated, and publishes the
// state on the record "wifi" (created once the NWP start-up was attempted,
// whether it succeeded or not). Everything runs on the service thread; the
// channel callback and the NWP callbacks only queue events.
#pragma once

#include <stdint.h>

#include "wifi_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

typedef struct Wifi Wifi;

// Service entry (service table); builds the instance and runs its loop for
// ever.
int32_t wifi_srv(void* context);

#ifdef __cplusplus
}
#endif
