// The Wi-Fi data path: the lwIP network interface "WL" of the station, the
// split of received frames (IPv6 to lwIP, everything else to the host on
// channel 2), host frames and lwIP's frames to the NWP, and the SDK hooks
// that bring the client interface up (join, interface up, wait for the
// IPv6 link-local address) and down.
//
// Contexts: wifi_net_tcpip_init/netif_up/netif_down and the sl_net hooks run
// in the Wi-Fi service thread (inside sl_net_init/up/down); the receive hook
// on the SDK's event thread; the channel-2 callback on the host link's
// receive thread; the interface callbacks on "LwipWorker". Owns the netif,
// the two semaphores and the drop counters of its WifiNet, which lives for
// ever once initialised (one per system).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "intercom.h"
#include "lwip/netif.h"
#include "omek_sync.h"
#include "sl_nwp.h"
#include "wifi_net_rx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Time the up sequence waits for the link-local address (ms).
#define WIFI_NET_IPV6_READY_TIMEOUT_MS 5000u
// Time a host-bound frame may wait for the host link (ms).
#define WIFI_NET_HOST_TX_TIMEOUT_MS 200u

typedef struct {
  struct netif netif;
  OmekSemaphore* tcpip_lock;            // released by LwipWorker when a handed-over job is done
  OmekSemaphore* ipv6_ready_semaphore;  // released when the link-local address is valid or duplicated
  IntercomChannel* data_channel;        // channel 2; NULL until opened (host-bound frames are drops)
  volatile uint32_t tx_drop_count;      // frames from the host or lwIP the NWP did not take
  volatile uint32_t rx_drop_count;      // frames for the host the link did not take
  volatile uint32_t rx_invalid_count;   // received descriptors with an impossible length
  volatile uint32_t tx_invalid_count;   // host frames shorter than an Ethernet header
} WifiNet;

// Creates the interface (down, link down, default) with the station MAC.
// Once; a second call is a fatal check. `net` lives for ever.
void wifi_net_tcpip_init(WifiNet* net, const sl_mac_address_t* mac_addr);
// Interface up after a join: returns once the new link-local address is
// usable (valid or found duplicated) or after WIFI_NET_IPV6_READY_TIMEOUT_MS.
void wifi_net_tcpip_netif_up(WifiNet* net);
// Link down and interface down; returns when lwIP has done it.
void wifi_net_tcpip_netif_down(WifiNet* net);
// Opens channel 2 with the data path's receive callback (blocks until the
// host link is up). From then on non-IPv6 frames go to the host.
void wifi_net_intercom_open(WifiNet* net, Intercom* intercom);
// Channel-2 callback (host link receive thread): one host frame to the NWP.
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context);
// The initialised data path, or NULL.
WifiNet* wifi_net_get_instance(void);

#ifdef __cplusplus
}
#endif
