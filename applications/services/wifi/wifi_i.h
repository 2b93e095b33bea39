// The Wi-Fi service's instance, with the IP data path's state inside it.
// Only the Wi-Fi service and its tests include this.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "intercom.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "sl_nwp.h"
#include "wifi.h"
#include "wifi_net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Wifi {
  OmekEventLoop* event_loop;
  OmekMessageQueue* event_queue;   // WIFI_EVENT_QUEUE_SIZE WifiEvents
  OmekEventLoopTimer* info_timer;  // periodic link report
  OmekPubSub* event_pubsub;        // record "wifi"; carries a pointer to `state`
  IntercomChannel* intercom_ch_control;
  // The data path: the network interface, channel 2, the hand-over
  // semaphores and the drop counters.
  WifiNet net;
  uint8_t state;  // WifiBackendState
  bool scan_in_progress;
  // The start-up reached the data path (the NWP runs and the interface
  // exists). Without it the client hooks have no interface to bring up.
  bool nwp_started;
};

#ifdef __cplusplus
}
#endif
