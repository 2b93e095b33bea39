// The Wi-Fi service's instance and the interface it shares with the IP data
// path (the network interface, the Ethernet channel and the SDK's client
// hooks). Only the Wi-Fi service and its data path include this.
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

#ifdef __cplusplus
extern "C" {
#endif

struct Wifi {
  OmekEventLoop* event_loop;
  OmekMessageQueue* event_queue;   // WIFI_EVENT_QUEUE_SIZE WifiEvents
  OmekEventLoopTimer* info_timer;  // periodic link report
  OmekPubSub* event_pubsub;        // record "wifi"; carries a pointer to `state`
  IntercomChannel* intercom_ch_control;
  IntercomChannel* intercom_ch_data;
  OmekSemaphore* tcpip_lock;            // max 1, initial 0: hand-over to the IP stack's thread
  OmekSemaphore* ipv6_ready_semaphore;  // max 1, initial 0: link-local address usable
  uint32_t tx_drop_count;
  uint32_t rx_drop_count;
  uint8_t state;  // WifiBackendState
  bool scan_in_progress;
  // The data path keeps its network interface in its own storage.
};

// The IP data path, called from the service thread.
// Creates the network interface with the station's MAC (once, at start).
void wifi_net_tcpip_init(Wifi* wifi, sl_mac_address_t* mac_addr);
// Interface up after a join; returns once the link-local address is usable
// or after 5000 ms.
void wifi_net_tcpip_netif_up(Wifi* instance);
// Interface down; returns once the IP stack has taken it down.
void wifi_net_tcpip_netif_down(Wifi* instance);
// Channel 2 (Ethernet frames from the host), host-link receive thread.
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context);

#ifdef __cplusplus
}
#endif
